/*
 * Keeps, for each target directory, a JSON record of the files this tool placed there and the stat
 * stamp taken when each was verified, so a later run can skip rehashing files that did not change.
 * open_record derives the record file from a hash of the canonical target path and hands it to
 * load_record, which reads and checks it through load_json, or sets an unreadable file aside.
 * During a run, find, put, restamp and erase change an in-memory map under m_mutex and mark it
 * dirty. save serializes the map with to_json and replaces the file through a temporary file, only
 * when it is dirty.
 */
#include "install/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirs.hpp"
#include "base/fd.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "install/staged_file.hpp"

namespace quarnel::install {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* k_log_target = "quarnel::record";
// The version written as "format"; load_json rejects any other value, so a record with another
// layout is treated as unreadable.
constexpr int k_format = 1;

std::int64_t nanoseconds(const struct timespec& time) {
    // Whole seconds are scaled to nanoseconds and the nanosecond part is added; e.g. 3 s and 500
    // ns give 3000000500.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Formats seconds since the epoch as UTC. The 32-byte buffer holds both formats used here, of 20
// and 16 characters; strftime returns a length of 0 when the text does not fit, which gives an
// empty string.
std::string utc_text(std::time_t seconds, const char* format) {
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    std::array<char, 32> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), format, &parts);
    return std::string(text.data(), length);
}

json stamp_json(const FileStamp& stamp) {
    return json{{"dev", stamp.device},
                {"ino", stamp.inode},
                {"size", stamp.size},
                {"mtime_ns", stamp.mtime_ns},
                {"ctime_ns", stamp.ctime_ns}};
}

// Throws nlohmann's exceptions on a missing key or a value of another type.
FileStamp stamp_from(const json& value) {
    return FileStamp{.device = value.at("dev").get<std::uint64_t>(),
                     .inode = value.at("ino").get<std::uint64_t>(),
                     .size = value.at("size").get<std::uint64_t>(),
                     .mtime_ns = value.at("mtime_ns").get<std::int64_t>(),
                     .ctime_ns = value.at("ctime_ns").get<std::int64_t>()};
}

bool is_hex_digest(std::string_view text) {
    // Only lowercase digits pass, matching the form the record writes; an uppercase digest or one
    // of 63 characters is rejected.
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The whole file, or the errno of what went wrong (ENOENT: there is none).
std::expected<std::string, int> read_whole(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting when a FIFO sits at the path.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return std::unexpected(errno);
    }
    std::string text;
    std::array<std::byte, 16384> buffer{};
    const int errnum = read_to_end(fd.get(), buffer, [&](std::span<const std::byte> piece) {
        text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    });
    if (errnum != 0) {
        return std::unexpected(errnum);
    }
    return text;
}

Status sync_folder(const fs::path& folder) {
    // Flushes the folder itself, so the rename that put the new record in place survives a crash.
    const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) {
        return fail(at_path(os_error_text(errno), folder));
    }
    return {};
}

} // namespace

FileStamp stamp_of(const struct stat& info) {
    return FileStamp{.device = static_cast<std::uint64_t>(info.st_dev),
                     .inode = static_cast<std::uint64_t>(info.st_ino),
                     .size = static_cast<std::uint64_t>(info.st_size),
                     .mtime_ns = nanoseconds(info.st_mtim),
                     .ctime_ns = nanoseconds(info.st_ctim)};
}

FileStamp settled_stamp(const struct stat& info) {
    // Several ticks of the slowest kernel clock (HZ=100), with room to spare.
    constexpr std::int64_t k_racy_window_ns = 50'000'000;
    FileStamp stamp = stamp_of(info);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A change time less than 50 ms before now, e.g. 20 ms, is zeroed, so the next stat never
    // matches this stamp and the file is hashed again; at 60 ms the stamp is kept.
    if (nanoseconds(now) - stamp.ctime_ns < k_racy_window_ns) {
        stamp.ctime_ns = 0;
    }
    return stamp;
}

std::optional<FileStamp> stamp_at(const fs::path& path) {
    struct stat info {};
    // A file that is not regular once links are followed gets no stamp, the same as one that
    // cannot be stat'ed.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return stamp_of(info);
}

// The change is lexical only: "bin/./gh" and "bin//gh" both become "bin/gh". The file system is
// not consulted, so links are not resolved.
std::string record_key(std::string_view dest) { return fs::path(dest).lexically_normal().generic_string(); }

std::string utc_now() { return utc_text(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ"); }

InstallRecord::InstallRecord(fs::path file, fs::path target_dir, bool writable)
    : m_file(std::move(file)), m_target_dir(std::move(target_dir)), m_writable(writable) {}

std::optional<RecordEntry> InstallRecord::find(const std::string& key) const {
    const std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(key);
    if (found == m_entries.end()) {
        return std::nullopt;
    }
    return found->second;
}

void InstallRecord::put(const std::string& key, RecordEntry entry) {
    const std::lock_guard lock(m_mutex);
    // operator[] creates an empty slot for a new key. Storing an entry equal to the one already
    // there leaves m_dirty alone, so save writes nothing for it.
    auto& slot = m_entries[key];
    if (slot != entry) {
        slot = std::move(entry);
        m_dirty = true;
    }
}

void InstallRecord::restamp(const std::string& key, const FileStamp& stamp) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(key);
    // A key that is not in the record is ignored: a stamp alone never creates an entry.
    if (found != m_entries.end() && found->second.stamp != stamp) {
        found->second.stamp = stamp;
        m_dirty = true;
    }
}

void InstallRecord::erase(const std::string& key) {
    const std::lock_guard lock(m_mutex);
    if (m_entries.erase(key) != 0) {
        m_dirty = true;
    }
}

std::map<std::string, RecordEntry> InstallRecord::entries() const {
    const std::lock_guard lock(m_mutex);
    // Returns a copy, so callers can walk it without holding the lock while other threads change
    // the record.
    return m_entries;
}

void InstallRecord::note_named(const std::string& key) {
    const std::lock_guard lock(m_mutex);
    m_named.insert(key);
}

bool InstallRecord::is_named(const std::string& key) const {
    const std::lock_guard lock(m_mutex);
    return m_named.contains(key);
}

std::string InstallRecord::to_json() const {
    const std::lock_guard lock(m_mutex);
    json files = json::object();
    for (const auto& [key, entry] : m_entries) {
        files[key] = json{{"definition", entry.definition},
                          {"url", entry.url},
                          {"sha256", entry.sha256},
                          {"size", entry.size},
                          {"time", entry.time},
                          {"installed", entry.installed},
                          {"stat", stamp_json(entry.stamp)}};
    }
    // The target directory is written for people to read; load_json does not read it back.
    const json document{{"format", k_format}, {"target_dir", m_target_dir.string()}, {"files", files}};
    // Paths that are not UTF-8 are shown with replacement characters; keys and
    // URLs come from definitions, which are UTF-8 text.
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Status InstallRecord::load_json(std::string_view text) {
    // Entries are parsed into a local map and replace m_entries only once every one has passed, so
    // a failed load leaves the record as it was.
    std::map<std::string, RecordEntry> entries;
    try {
        const json document = json::parse(text);
        if (!document.is_object()) {
            return fail("not a JSON object");
        }
        // A document missing "format", "files" or any entry field throws from at(), and the catch
        // below turns that into an error.
        if (document.at("format") != k_format) {
            return fail(fmt::format("format {} is not {}", document.at("format").dump(), k_format));
        }
        for (const auto& [key, value] : document.at("files").items()) {
            RecordEntry entry{.definition = value.at("definition").get<std::string>(),
                              .url = value.at("url").get<std::string>(),
                              .sha256 = value.at("sha256").get<std::string>(),
                              .size = value.at("size").get<std::uint64_t>(),
                              .time = value.at("time").get<std::string>(),
                              .installed = value.at("installed").get<bool>(),
                              .stamp = stamp_from(value.at("stat"))};
            if (!is_hex_digest(entry.sha256)) {
                return fail(fmt::format("the SHA-256 of {} is not 64 hexadecimal digits", quoted(key)));
            }
            // A key that normalizes to something else, e.g. "bin/../gh" to "gh", would never be
            // found by lookups built with record_key, so the whole record is refused.
            if (key.empty() || record_key(key) != key) {
                return fail(fmt::format("{} is not a destination", quoted(key)));
            }
            entries.emplace(key, std::move(entry));
        }
    } catch (const json::exception& error) {
        return fail(error.what());
    }
    const std::lock_guard lock(m_mutex);
    m_entries = std::move(entries);
    m_dirty = false;
    return {};
}

Status InstallRecord::save() {
    const std::lock_guard save_lock(m_save_mutex);
    std::string text;
    {
        const std::lock_guard lock(m_mutex);
        // m_dirty is cleared before writing, so changes made meanwhile by other threads mark it
        // again for the next save; undo restores it when this save fails.
        if (!m_writable || !m_dirty) {
            return {};
        }
        m_dirty = false;
    }
    // to_json takes m_mutex itself, so it is called only after the block above has released it.
    text = to_json();
    const auto undo = [this] {
        const std::lock_guard lock(m_mutex);
        m_dirty = true;
    };
    // The old record stays whole until the new one is on disk in full.
    const fs::path folder = parent_folder(m_file);
    auto temp = TempFile::create_in(folder);
    if (!temp) {
        undo();
        return fail(temp.error());
    }
    if (auto written = write_all(temp->fd(), text); !written) {
        undo();
        return fail(at_path(written.error(), temp->path()));
    }
    if (::fsync(temp->fd()) != 0) {
        undo();
        return fail(at_path(os_error_text(errno), temp->path()));
    }
    // Up to this point a failure leaves the old file untouched, and the TempFile's destructor
    // removes the partly written temporary file.
    if (auto renamed = temp->commit(m_file); !renamed) {
        undo();
        return fail(at_path(renamed.error(), m_file));
    }
    return sync_folder(folder);
}

fs::path record_file_for(const fs::path& state_folder, const fs::path& canonical_target) {
    // The native bytes of the path are hashed; 16 hex digits keep 64 bits of the digest.
    const std::string& name = canonical_target.native();
    Sha256 hasher;
    hasher.update(name.data(), name.size());
    return state_folder / "records" / (to_hex(hasher.finish()).substr(0, 16) + ".json");
}

Result<std::unique_ptr<InstallRecord>> load_record(const fs::path& file, const fs::path& canonical_target,
                                                   bool writable) {
    auto record = std::make_unique<InstallRecord>(file, canonical_target, writable);
    const auto text = read_whole(file);
    // Only a missing file starts an empty record without setting m_started_over. Every other
    // failure sets it, so nothing is pruned on the strength of this record.
    if (!text && text.error() == ENOENT) {
        QLOG(trace, k_log_target, "no install record at {}; starting an empty one", quoted(file));
        return record;
    }
    std::string problem;
    if (!text) {
        problem = os_error_text(text.error());
    } else if (auto loaded = record->load_json(*text); !loaded) {
        problem = loaded.error();
    } else {
        QLOG(trace, k_log_target, "install record {} read: {} files", quoted(file), record->entries().size());
        return record;
    }
    record->m_started_over = true;
    if (!writable) {
        QLOG(warn, k_log_target,
             "install record {} cannot be read ({}); it is left as it is and counts as empty", plain(file),
             problem);
        return record;
    }
    fs::path aside = file;
    // The UTC time to the second is appended, so set-aside copies made in different seconds get
    // different names.
    aside += ".unreadable-" + utc_text(std::time(nullptr), "%Y%m%dT%H%M%SZ");
    if (::rename(file.c_str(), aside.c_str()) != 0) {
        // Failing here, rather than starting over, keeps a later save from writing over the
        // unreadable file.
        return fail(fmt::format("install record {} cannot be read ({}) nor set aside: {}", quoted(file),
                                problem, os_error_text(errno)));
    }
    QLOG(warn, k_log_target,
         "install record {} cannot be read ({}); it is kept as {} and a new one is started; nothing is "
         "pruned on its strength",
         plain(file), problem, plain(aside));
    return record;
}

Result<std::unique_ptr<InstallRecord>> open_record(const fs::path& target_dir, bool writable) {
    std::error_code error;
    // The path is made absolute first, then canonical as far as it exists, so a target that does
    // not exist yet still gets a stable key.
    fs::path canonical = fs::weakly_canonical(fs::absolute(target_dir, error), error);
    if (error) {
        return fail(at_path(os_error_text(error.value()), target_dir));
    }
    fs::path folder;
    if (writable) {
        TRY_ASSIGN(folder, dirs::make_state_folder());
        if (::mkdir((folder / "records").c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(at_path(os_error_text(errno), folder / "records"));
        }
    } else {
        const auto state = dirs::state_dir();
        if (!state) {
            return fail("state directory not set and auto-detection failed");
        }
        // A read-only run computes the same folder without creating it; when the folder is
        // missing, the read fails with ENOENT and the record is simply empty.
        folder = *state / "quarnel";
    }
    const fs::path file = record_file_for(folder, canonical);
    QLOG(trace, k_log_target, "install record: {}", quoted(file));
    return load_record(file, canonical, writable);
}

} // namespace quarnel::install
