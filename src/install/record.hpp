#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quarnel::install {

// What stat(2) said of a file right after the tool wrote or hashed it. While
// every field still matches, the file holds the bytes that were verified then:
// a rewrite moves the change time even when it restores size and mtime.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct stat& info);
// The stamp to record for a file stat'ed just now. The kernel stamps change
// times from a clock that advances by ticks of a few milliseconds, so a file
// changed within a tick of the stat could be changed again in the same tick
// and keep every field; such a stamp is recorded with a change time of 0,
// which no file has, and the next run reads the file once more.
FileStamp settled_stamp(const struct stat& info);
// The stamp of the file at path (links followed); nullopt when it cannot be stat'ed.
std::optional<FileStamp> stamp_at(const std::filesystem::path& path);

// One file in the record.
struct RecordEntry {
    std::string definition; // the definition file that asked for it
    std::string url;        // where its bytes came from
    std::string sha256;     // 64 lowercase hexadecimal digits of the file's bytes
    std::uint64_t size = 0;
    std::string time; // when it was installed or first verified, UTC "2026-01-31T09:30:00Z"
    // false: the file was found holding the definition's bytes, not written by
    // this tool; such a file is never pruned.
    bool installed = true;
    FileStamp stamp;
    bool operator==(const RecordEntry&) const = default;
};

// The key of a destination in the record: its `dest`, lexically normal and
// relative to the target directory, so that the same file has one key however
// the target directory is spelled.
std::string record_key(std::string_view dest);

// The UTC time now as "2026-01-31T09:30:00Z".
std::string utc_now();

// The record of what this tool installed in one target directory. It lives in
// the user's state folder, never in the target directory. Safe to use from
// several threads at once; each save writes a complete file (temporary file,
// fsync, rename, fsync of the folder), so after a crash the file on disk is
// either the previous record or the new one.
class InstallRecord {
public:
    // An empty record kept at `file`; a read-only one is never saved.
    InstallRecord(std::filesystem::path file, std::filesystem::path target_dir, bool writable);

    std::optional<RecordEntry> find(const std::string& key) const;
    void put(const std::string& key, RecordEntry entry);
    // The stamp after a file was hashed and found to hold the entry's bytes.
    void restamp(const std::string& key, const FileStamp& stamp);
    void erase(const std::string& key);
    std::map<std::string, RecordEntry> entries() const;

    // Destinations that a definition of this run names.
    void note_named(const std::string& key);
    bool is_named(const std::string& key) const;

    // Saves when something changed since the last save (and the record is
    // writable); a record that did not change is not written again.
    Status save();

    const std::filesystem::path& file() const { return m_file; }
    const std::filesystem::path& target_dir() const { return m_target_dir; }
    bool writable() const { return m_writable; }
    // Whether the file that was there could not be read (and was set aside):
    // nothing may be pruned on the strength of this record.
    bool started_over() const { return m_started_over; }

    // The record's text and its reading; errors say what is wrong with it.
    std::string to_json() const;
    Status load_json(std::string_view text);

private:
    friend Result<std::unique_ptr<InstallRecord>> load_record(const std::filesystem::path&,
                                                              const std::filesystem::path&, bool);
    mutable std::mutex m_mutex;
    // Saves one at a time, so a later state never lands before an earlier one.
    std::mutex m_save_mutex;
    std::filesystem::path m_file;
    std::filesystem::path m_target_dir;
    bool m_writable = false;
    bool m_started_over = false;
    bool m_dirty = false;
    std::map<std::string, RecordEntry> m_entries;
    std::set<std::string> m_named;
};

// The record file of a target directory inside the state folder:
// "<state folder>/records/<first 16 hex digits of the SHA-256 of the
// canonical target path>.json".
std::filesystem::path record_file_for(const std::filesystem::path& state_folder,
                                      const std::filesystem::path& canonical_target);

// Reads the record at `file`. A missing file is an empty record. One that
// cannot be read or understood is set aside when the record is writable
// (renamed to "<file>.unreadable-<UTC time>", with a warn record) and an empty
// one started in its place; a read-only record leaves it where it is and is
// empty. Error: a file that cannot be set aside (so that it is never
// overwritten).
Result<std::unique_ptr<InstallRecord>>
load_record(const std::filesystem::path& file, const std::filesystem::path& canonical_target, bool writable);

// The record of target_dir for a run: a writable one creates the state
// folder; a read-only one (dry runs, status) creates nothing. Errors: those
// of the state folder and of load_record.
Result<std::unique_ptr<InstallRecord>> open_record(const std::filesystem::path& target_dir, bool writable);

} // namespace quarnel::install
