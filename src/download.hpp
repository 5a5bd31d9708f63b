#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "error.hpp"
#include "fd.hpp"
#include "utils.hpp"

namespace quarnel::download {

// Whether the file at target_path must be (re)downloaded: yes when missing,
// else when its SHA-256 differs from the expected one. With skip_checksum an
// existing file counts as current unread. Errors: file-system texts.
Result<bool> is_download_necessary(const std::filesystem::path& target_path,
                                   const config::ChecksumDefinition& checksum, bool skip_checksum = false);

// What a download is checked against before it is installed.
struct Expected {
    bool verify = true;                  // false with --skip-checksum
    std::string key;                     // the checksum key looked up for this machine
    std::optional<std::string> checksum; // absent: install, and warn with the digest found
};
// The expectation for this machine (a key template that cannot be filled stops the run).
Expected expected_checksum(const config::ChecksumDefinition& checksum, bool skip_checksum);

// Checks a finished download's digest. A mismatch gives
// "checksum mismatch for {destination}: expected {e}, got {a}"; no expected
// checksum warns with the key and the digest and succeeds.
Status verify_digest(const Expected& expected, const utils::Digest& actual,
                     const std::filesystem::path& destination);

struct HttpOptions {
    std::chrono::milliseconds head_timeout{30'000}; // to the response head
    std::chrono::milliseconds read_timeout{30'000}; // between body reads
};

// GETs url and streams the body into fd, from its offset 0 (telling the
// hasher, when given, how far the file is written).
// Returns the byte count or the client's error text.
Result<std::uint64_t> download_to_stream(std::string_view url, int fd, utils::TrailingSha256* hasher = nullptr,
                                         const HttpOptions& options = {});

// An exclusively created ".tmp-XXXXXX" file (mode 0600) in a directory, whose
// name is removed on destruction unless it was renamed into place.
class TempFile {
public:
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
    TempFile(Fd fd, std::filesystem::path path, int slot);
    Fd m_fd;
    std::filesystem::path m_path;
    int m_slot = -1; // interrupt-cleanup registration
    bool m_named = true;
};

// Downloads url next to destination and renames it over it, after the digest
// has been checked against `expected`; `perms` is applied to the temporary
// file before the rename. The destination is untouched on any failure.
Status download_to_destination(std::string_view url, const std::filesystem::path& destination,
                               const Expected& expected, std::uint32_t perms);

// Downloads url into an unlinked temporary file in path (when a directory) or
// its parent, and returns it rewound to its first byte.
Result<Fd> download_to_tempfile(std::string_view url, const std::filesystem::path& path);

} // namespace quarnel::download
