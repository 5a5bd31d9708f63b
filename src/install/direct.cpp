/*
 * Installs a program that is itself the download, either as is or decompressed on the way.
 * process_direct_definition first asks is_download_necessary whether the destination is current,
 * and if it is, only brings its permission bits in line. Otherwise it logs the plan, stops there
 * on a dry run, and picks download_decompressed or download_to_destination. It then records the
 * digest and stamp of what was installed with note_installed.
 */
#include "install/direct.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "fetch/http.hpp"
#include "install/decompress.hpp"
#include "install/perms.hpp"
#include "install/update_check.hpp"

namespace quarnel::install {

namespace {

constexpr const char* k_log_target = "quarnel::definitions::direct";

} // namespace

Result<InstalledFile> download_to_destination(std::string_view url, const std::filesystem::path& destination,
                                              const ChecksumCheck& check, std::uint32_t perms,
                                              const fetch::HttpOptions& http) {
    TRY_ASSIGN(StagedFile staged, StagedFile::create_for(destination));
    // Hashed while it arrives, so verifying costs no second pass over the
    // file; also without a check, since the install record keeps the digest.
    TrailingSha256 hasher(staged.fd());
    TRY_ASSIGN(const std::uint64_t fetched, fetch::download_to_stream(url, staged.fd(), &hasher, http));
    // The digest is finished with the byte count the download reported.
    TRY_ASSIGN(const Digest digest, hasher.finish(fetched));
    TRY_ASSIGN(const FileStamp stamp, staged.finish(digest, check, perms));
    return InstalledFile{digest, stamp};
}

Status process_direct_definition(std::string_view url, const definition::DirectBinaryDefinition& definition,
                                 const std::filesystem::path& target_dir, const Options& options) {
    const std::filesystem::path destination = target_dir / definition.dest;

    TRY_ASSIGN(const bool necessary,
               is_download_necessary(target_dir, definition.dest, definition.checksum, url, options));
    if (!necessary) {
        QLOG(debug, k_log_target, "skipping re-download");
        // Even with no download, the destination's permission bits are brought to
        // definition.perms, with the dry-run flag passed on.
        return keep_perms_true(destination, definition.perms, options.dry_run);
    }

    // The UTF-8 check runs only when the info line below would be written. A destination that is
    // not valid UTF-8 then stops the run instead of being logged.
    if (log::would_log(log::Level::info, k_log_target) && !is_valid_utf8(destination.native())) {
        stop(fmt::format("destination path should be valid UTF-8: {}", quarnel::quoted(destination)));
    }
    // With decompress set and a dry run, this reads as "downloading URL and decompressing it into
    // PATH -- dry run; skipping".
    QLOG(info, k_log_target, "downloading {} {}into {}{}", url,
         definition.decompress ? "and decompressing it " : "directly ", destination.native(),
         options.dry_run ? " -- dry run; skipping" : "");
    if (options.dry_run) {
        return {};
    }
    // With skip_checksum, the definition's checksum is not what the staged file is verified
    // against.
    const ChecksumCheck check = checksum_check(definition.checksum, options.skip_checksum);
    TRY_ASSIGN(const InstalledFile installed,
               definition.decompress
                   ? download_decompressed(url, destination, check, definition.perms, options.http)
                   : download_to_destination(url, destination, check, definition.perms, options.http));
    // With decompress set, the recorded digest is the decompressed program's, not the download's.
    note_installed(options, definition.dest, url, installed.digest, installed.stamp);
    return {};
}

} // namespace quarnel::install
