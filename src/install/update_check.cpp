/*
 * Decides whether a destination file must be downloaded again, and records what is installed.
 * assess_at checks that a regular file (or a link to one) is at the destination. It then hashes
 * the file, or takes the SHA-256 from the install record when the file's stat still matches. It
 * compares that digest with the definition's checksum and with the recorded one to pick a
 * FileState. download_decision turns the state into yes or no and logs why. The record is read and
 * updated through options.record: assessment may restamp or add an entry, and note_installed adds
 * one after an install and saves it.
 */
#include "install/update_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "definition/selection.hpp"

namespace quarnel::install {

namespace {

namespace fs = std::filesystem;

constexpr const char* k_log_target = "quarnel::download";
constexpr std::size_t k_read_buffer_size = 32 * 1024;

// How a file type is named in messages.
std::string_view type_name(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "directory";
    }
    if (S_ISFIFO(mode)) {
        return "named pipe (FIFO)";
    }
    if (S_ISSOCK(mode)) {
        return "socket";
    }
    if (S_ISCHR(mode)) {
        return "character device";
    }
    if (S_ISBLK(mode)) {
        return "block device";
    }
    return "special file";
}

} // namespace

// lstat is used first so that a symbolic link is seen as a link, not as its target. ENOTDIR (a
// path component is a file) counts as nothing there, the same as ENOENT.
Result<bool> regular_destination_exists(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return false;
        }
        return fail(at_path(os_error_text(errno), path));
    }
    if (S_ISREG(info.st_mode)) {
        return true;
    }
    if (!S_ISLNK(info.st_mode)) {
        return fail(
            fmt::format("destination {} is a {}, not a regular file; remove it or choose another dest",
                        quarnel::quoted(path), type_name(info.st_mode)));
    }
    // A link is replaced by the new file, never written through; what it
    // points to only decides whether it is current, and is never opened
    // unless it is a regular file.
    struct stat target {};
    // stat follows the link. A dangling link, or one through a non-directory, counts as no file at
    // all, so the destination is treated as missing.
    if (::stat(path.c_str(), &target) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return false;
        }
        return fail(at_path(os_error_text(errno), path));
    }
    if (!S_ISREG(target.st_mode)) {
        return fail(
            fmt::format("destination {} is a symbolic link to a {}, not to a regular file; remove it or "
                        "choose another dest",
                        quarnel::quoted(path), type_name(target.st_mode)));
    }
    return true;
}

std::string_view state_name(FileState state) {
    switch (state) {
    case FileState::current:
        return "current";
    case FileState::current_unpinned:
        return "current (unpinned)";
    case FileState::missing:
        return "missing";
    case FileState::outdated:
        return "outdated";
    case FileState::modified:
        return "modified";
    case FileState::unpinned:
        return "unpinned";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

namespace {

// The definition file as an absolute path, so that the record reads the same
// from wherever the next run starts.
std::string definition_text(const fs::path& definition) {
    // If the absolute form cannot be made, the path is kept as it was given.
    std::error_code error;
    const fs::path absolute = fs::absolute(definition, error);
    return (error ? definition : absolute).string();
}

struct Hashed {
    std::string sha256;
    FileStamp stamp;
};

// The file's SHA-256 and its stat from before the first byte was read: a
// change while it is read moves the change time, so the next run reads it again.
Result<Hashed> hash_with_stamp(const fs::path& path) {
    // Non-blocking: a FIFO that took a file's place reads as empty instead of
    // waiting for a writer forever.
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0) {
        return fail(at_path(os_error_text(errno), path));
    }
    // The stat is taken before any byte is read, so a write during hashing leaves a stamp that no
    // longer matches on the next run.
    const FileStamp stamp = settled_stamp(info);
    Sha256 hasher;
    std::vector<std::byte> buffer(k_read_buffer_size);
    // read_to_end returns 0 on success or an errno value. Each piece read is fed to the hasher.
    if (const int errnum = read_to_end(file.get(), buffer, [&](auto piece) { hasher.update(piece); });
        errnum != 0) {
        return fail(at_path(os_error_text(errnum), path));
    }
    return Hashed{to_hex(hasher.finish()), stamp};
}

Result<Assessment> assess_at(const fs::path& path, const std::string& key,
                             const definition::ChecksumDefinition& checksum, std::string_view url,
                             const Options& options) {
    // options.record may be null. Every step that uses it checks first.
    InstallRecord* record = options.record;
    if (record != nullptr) {
        record->note_named(key);
    }
    Assessment result;
    // With skip_checksum, neither key nor expected is looked up, so both stay empty in the result.
    if (!options.skip_checksum) {
        auto lookup = value_or_stop(definition::lookup_checksum(checksum));
        result.key = std::move(lookup.key);
        result.expected = std::move(lookup.value);
    }
    TRY_ASSIGN(const bool exists, regular_destination_exists(path));
    if (!exists) {
        QLOG(debug, k_log_target, "target doesn't exist");
        result.state = FileState::missing;
        return result;
    }
    if (options.skip_checksum) {
        QLOG(debug, k_log_target, "target exists; checksum not checked");
        result.state = FileState::current;
        return result;
    }

    const std::optional<RecordEntry> entry = record != nullptr ? record->find(key) : std::nullopt;
    std::optional<FileStamp> fresh_stamp; // set when the file was read now
    // The recorded digest is reused only when there is an entry, --verify is not set, and the
    // current stat equals the recorded one. fresh_stamp then stays empty, so no restamp or put
    // happens below.
    if (entry && !options.verify && stamp_at(path) == entry->stamp) {
        QLOG(debug, k_log_target, "{} is unchanged since it was verified, not read again", plain(path));
        result.actual = entry->sha256;
    } else {
        QLOG(debug, k_log_target, "hashing {}", plain(path));
        TRY_ASSIGN(Hashed hashed, hash_with_stamp(path));
        result.actual = std::move(hashed.sha256);
        fresh_stamp = hashed.stamp;
    }
    const std::string& actual = *result.actual;
    // Whether the file still holds exactly the bytes the record knows for this key.
    const bool holds_recorded = entry && checksum_equal(entry->sha256, actual);
    // The stamp is renewed only after a real read that confirmed the recorded bytes. A reused
    // digest must not refresh it.
    if (record != nullptr && fresh_stamp && holds_recorded) {
        record->restamp(key, *fresh_stamp);
    }

    if (!result.expected) {
        // Without a pinned checksum, the file counts as current only if it is the recorded file
        // from the same URL. Any other case is unpinned and gets downloaded.
        result.state =
            holds_recorded && entry->url == url ? FileState::current_unpinned : FileState::unpinned;
        return result;
    }
    if (!checksum_equal(*result.expected, actual)) {
        // For example, with expected aa and actual bb: a record entry of bb gives outdated (the
        // definition moved on), an entry of cc gives modified (changed locally), and no entry
        // gives outdated.
        result.state = entry && !holds_recorded ? FileState::modified : FileState::outdated;
        return result;
    }
    result.state = FileState::current;
    // Only a freshly hashed file that the record does not already describe is added. A file that
    // already holds the recorded bytes needs no new entry.
    if (record != nullptr && fresh_stamp && !holds_recorded) {
        // Found holding the definition's bytes: remembered so that later runs
        // need not read it, but not as installed, so it is never pruned.
        record->put(key, RecordEntry{.definition = definition_text(options.definition),
                                     .url = std::string(url),
                                     .sha256 = actual,
                                     .size = fresh_stamp->size,
                                     .time = utc_now(),
                                     .installed = false,
                                     .stamp = *fresh_stamp});
    }
    return result;
}

Result<bool> download_decision(const Assessment& assessed, bool skip_checksum) {
    switch (assessed.state) {
    case FileState::missing:
        return true;
    case FileState::current:
        // With skip_checksum, expected and actual were never set, so they are printed only when
        // checking.
        if (!skip_checksum) {
            QLOG(debug, k_log_target, "Expected checksum: {}, found: {}", *assessed.expected,
                 *assessed.actual);
            QLOG(info, k_log_target, "Actual checksum matches expected, skipping download");
        }
        return false;
    case FileState::current_unpinned:
        // The user is still asked to pin it, on every run.
        QLOG(warn, k_log_target, "no checksum for key {} in definition; the installed file's SHA-256 is {}",
             quarnel::quoted(assessed.key), *assessed.actual);
        QLOG(info, k_log_target, "installed file unchanged and from the same URL, skipping download");
        return false;
    case FileState::outdated:
    case FileState::modified:
        QLOG(debug, k_log_target, "Expected checksum: {}, found: {}", *assessed.expected, *assessed.actual);
        return true;
    case FileState::unpinned:
        QLOG(debug, k_log_target, "no checksum for key {} and no record of this file from this URL",
             quarnel::quoted(assessed.key));
        return true;
    }
    // Reached only for a value outside the listed enumerators; such a state is downloaded.
    return true;
}

} // namespace

Result<Assessment> assess_destination(const fs::path& target_dir, std::string_view dest,
                                      const definition::ChecksumDefinition& checksum, std::string_view url,
                                      const Options& options) {
    // The record key comes from dest as written, not from the joined path.
    return assess_at(target_dir / dest, record_key(dest), checksum, url, options);
}

Result<bool> is_download_necessary(const fs::path& target_dir, std::string_view dest,
                                   const definition::ChecksumDefinition& checksum, std::string_view url,
                                   const Options& options) {
    TRY_ASSIGN(const Assessment assessed, assess_destination(target_dir, dest, checksum, url, options));
    return download_decision(assessed, options.skip_checksum);
}

Result<bool> is_download_necessary(const fs::path& target_path,
                                   const definition::ChecksumDefinition& checksum, bool skip_checksum) {
    // Only skip_checksum is set. The URL passed on is empty, so a pinned-less file can never match
    // a recorded URL and counts as unpinned.
    Options options;
    options.skip_checksum = skip_checksum;
    TRY_ASSIGN(const Assessment assessed,
               assess_at(target_path, record_key(target_path.filename().string()), checksum, "", options));
    return download_decision(assessed, skip_checksum);
}

void note_installed(const Options& options, std::string_view dest, std::string_view url, const Digest& digest,
                    const FileStamp& stamp) {
    // A dry run installs nothing, so nothing is recorded or saved.
    if (options.record == nullptr || options.dry_run) {
        return;
    }
    // installed is true here, unlike entries added during assessment.
    options.record->put(record_key(dest), RecordEntry{.definition = definition_text(options.definition),
                                                      .url = std::string(url),
                                                      .sha256 = to_hex(digest),
                                                      .size = stamp.size,
                                                      .time = utc_now(),
                                                      .installed = true,
                                                      .stamp = stamp});
    // A failed save only warns. The file is already in place, and the run goes on.
    if (auto saved = options.record->save(); !saved) {
        QLOG(warn, "quarnel::record", "install record {} cannot be saved: {}", plain(options.record->file()),
             saved.error());
    }
}

} // namespace quarnel::install
