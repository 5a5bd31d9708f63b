#include "install/update_check.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "definition/selection.hpp"

namespace quarnel::install {

namespace {

constexpr const char* k_log_target = "quarnel::download";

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

Result<bool> is_download_necessary(const std::filesystem::path& target_path,
                                   const definition::ChecksumDefinition& checksum, bool skip_checksum) {
    TRY_ASSIGN(const bool exists, regular_destination_exists(target_path));
    if (!exists) {
        QLOG(debug, k_log_target, "target doesn't exist");
        return true;
    }
    if (skip_checksum) {
        QLOG(debug, k_log_target, "target exists; checksum not checked");
        return false;
    }
    const std::string expected = value_or_stop(definition::find_templated_checksum(checksum));
    auto digest_read = calculate_checksum(target_path);
    if (!digest_read) {
        return fail(at_path(digest_read.error(), target_path));
    }
    const Digest& digest = *digest_read;
    const std::string found = to_hex(digest);
    QLOG(debug, k_log_target, "Expected checksum: {}, found: {}", expected, found);
    if (checksum_equal(expected, found)) {
        QLOG(info, k_log_target, "Actual checksum matches expected, skipping download");
        return false;
    }
    return true;
}

} // namespace quarnel::install
