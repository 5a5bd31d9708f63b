#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/interrupts.hpp"
#include "base/sha256.hpp"
#include "definition/records.hpp"
#include "fetch/http.hpp"
#include "install/record.hpp"

namespace quarnel::install {

// What an installed file is checked against before it takes its place.
struct ChecksumCheck {
    bool verify = true;                  // false with --skip-checksum
    std::string key;                     // the checksum key looked up for this machine
    std::optional<std::string> checksum; // absent: install, and warn with the digest found
};
// The check for this machine (a key template that cannot be filled stops the run).
ChecksumCheck checksum_check(const definition::ChecksumDefinition& checksum, bool skip_checksum);

// Checks a finished file's digest. A mismatch gives
// "checksum mismatch for {destination}: expected {e}, got {a}"; no expected
// checksum warns with the key and the digest and succeeds.
Status verify_digest(const ChecksumCheck& check, const Digest& actual,
                     const std::filesystem::path& destination);

// Whether a file name is one that TempFile::create_in makes (".tmp-" and six
// letters or digits, nothing more): what a run may remove as left behind by
// an earlier one that was killed.
bool is_temp_file_name(std::string_view name);
// A file that took its place: the SHA-256 of its bytes and its stat then.
struct InstalledFile {
    Digest digest{};
    FileStamp stamp;
};

// An exclusively created ".tmp-XXXXXX" file (mode 0600) in a directory, whose
// name is removed on destruction unless it was renamed into place, and on an
// interrupt while it exists.
class TempFile {
public:
    // Errors: "{os error} at path {temporary path}", "too many temporary files
    // exist at path {directory}", or the interrupt registry's text.
    static Result<TempFile> create_in(const std::filesystem::path& directory);
    TempFile(TempFile&&) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return m_fd.get(); }
    const std::filesystem::path& path() const { return m_path; }
    // Renames the file over destination; afterwards the guard owns no name.
    Status commit(const std::filesystem::path& destination);
    // Removes the name and hands over the still-open file.
    Result<Fd> release_unlinked();

private:
    TempFile(Fd fd, std::filesystem::path path, interrupts::TempPathEntry registration);
    Fd m_fd;
    std::filesystem::path m_path;
    interrupts::TempPathEntry m_registration;
    bool m_named = true;
};

// The one way a file reaches its destination: a temporary file in the
// destination's folder is written and hashed by the caller, then finish()
// verifies the digest, sets the permission bits and renames it over the
// destination, in that order, so that the destination is only ever the old
// file or the complete, verified new one with its bits already set. On any
// failure (or destruction before finish) the temporary file is removed.
class StagedFile {
public:
    // A destination without a parent folder stops the run.
    static Result<StagedFile> create_for(const std::filesystem::path& destination);

    int fd() const { return m_temp.fd(); }
    const std::filesystem::path& temp_path() const { return m_temp.path(); }

    // digest: the written bytes' SHA-256 (checked unless the check does not
    // verify). Returns the installed file's stat right after the rename, taken
    // from the descriptor still held, for the install record.
    Result<FileStamp> finish(const std::optional<Digest>& digest, const ChecksumCheck& check,
                             std::uint32_t perms);

private:
    StagedFile(TempFile temp, std::filesystem::path destination)
        : m_temp(std::move(temp)), m_destination(std::move(destination)) {}
    TempFile m_temp;
    std::filesystem::path m_destination;
};

// The folder a file next to `path` goes in ("." for a bare name); a path
// without a parent ends the run.
std::filesystem::path parent_folder(const std::filesystem::path& path);

// Downloads url into an unlinked temporary file in path (when a directory) or
// its parent, and returns it rewound to its first byte.
Result<Fd> download_to_tempfile(std::string_view url, const std::filesystem::path& path,
                                const fetch::HttpOptions& http = {});

} // namespace quarnel::install
