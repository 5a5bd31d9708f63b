#include "install/update_check.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "definition/selection.hpp"

namespace quarnel::install {

namespace {

constexpr const char* k_log_target = "quarnel::download";

} // namespace

Result<bool> is_download_necessary(const std::filesystem::path& target_path,
                                   const definition::ChecksumDefinition& checksum, bool skip_checksum) {
    struct stat info {};
    if (::stat(target_path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            QLOG(debug, k_log_target, "target doesn't exist");
            return true;
        }
        return fail(os_error_text(errno));
    }
    if (skip_checksum) {
        QLOG(debug, k_log_target, "target exists; checksum not checked");
        return false;
    }
    const std::string expected = value_or_stop(definition::find_templated_checksum(checksum));
    TRY_ASSIGN(const Digest digest, calculate_checksum(target_path));
    const std::string found = to_hex(digest);
    QLOG(debug, k_log_target, "Expected checksum: {}, found: {}", expected, found);
    if (checksum_equal(expected, found)) {
        QLOG(info, k_log_target, "Actual checksum matches expected, skipping download");
        return false;
    }
    return true;
}

} // namespace quarnel::install
