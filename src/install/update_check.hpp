#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sha256.hpp"
#include "definition/records.hpp"
#include "install/options.hpp"
#include "install/record.hpp"

namespace quarnel::install {

// Whether a regular file is at path, directly or through a symbolic link
// (false when nothing is, or a link points nowhere). Nothing is opened. Errors:
// a directory, FIFO, socket or device there, or a link to one ("destination
// ... is a ..., not a regular file; ..."), and file-system texts with the path.
Result<bool> regular_destination_exists(const std::filesystem::path& path);

// Where a destination stands against its definition for this machine.
enum class FileState {
    current,          // holds the definition's SHA-256
    current_unpinned, // no checksum in the definition; holds what was installed from the same URL
    missing,
    outdated, // differs from the definition's (and the record shows it installed, or knows nothing of it)
    modified, // differs from the definition's and from what was installed
    unpinned, // no checksum in the definition, and nothing says the file came from this URL
};
// "current", "current (unpinned)", "missing", "outdated", "modified", "unpinned".
std::string_view state_name(FileState state);
inline bool is_current(FileState state) {
    return state == FileState::current || state == FileState::current_unpinned;
}

struct Assessment {
    FileState state = FileState::missing;
    std::string key;                     // the checksum key looked up for this machine
    std::optional<std::string> expected; // the definition's SHA-256 for this machine
    std::optional<std::string> actual;   // the file's SHA-256, when it was read or known unchanged
};

// Compares the file at target_dir / dest with the definition's checksum for
// this machine. With a record (options.record), a file whose stat matches the
// one recorded after it was written or last hashed is not read again (unless
// options.verify); a file that is hashed and holds the recorded bytes gets its
// stat recorded anew, and one that holds the definition's bytes without a
// record entry is recorded as verified. The destination counts as named by
// this run. With skip_checksum an existing file is current unread. Errors:
// those of regular_destination_exists and file-system texts with the path; a
// key template that cannot be filled stops the run.
Result<Assessment> assess_destination(const std::filesystem::path& target_dir, std::string_view dest,
                                      const definition::ChecksumDefinition& checksum, std::string_view url,
                                      const Options& options);

// Whether target_dir / dest must be (re)downloaded (assess_destination is not
// current), with the records a run shows: a current unpinned file keeps the
// warn record that asks for its checksum.
Result<bool> is_download_necessary(const std::filesystem::path& target_dir, std::string_view dest,
                                   const definition::ChecksumDefinition& checksum, std::string_view url,
                                   const Options& options);

// The same without a record: yes when missing, else when its SHA-256 differs
// from the expected one or the definition has none for this machine. With
// skip_checksum an existing file counts as current unread.
Result<bool> is_download_necessary(const std::filesystem::path& target_path,
                                   const definition::ChecksumDefinition& checksum,
                                   bool skip_checksum = false);

// Records a file that was just installed at target_dir / dest (when the run
// has a record) and saves the record; a record that cannot be saved warns.
void note_installed(const Options& options, std::string_view dest, std::string_view url, const Digest& digest,
                    const FileStamp& stamp);

} // namespace quarnel::install
