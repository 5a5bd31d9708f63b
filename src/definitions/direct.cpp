/*
 * Installs a direct definition, where the download is the program itself. It asks
 * download::is_download_necessary whether target_dir/dest must be replaced and logs the plan.
 * Unless in a dry run, it downloads straight to that path with the expected checksum and the
 * permissions.
 */
#include "definitions/direct.hpp"

#include "download.hpp"
#include "log.hpp"
#include "quote.hpp"

namespace quarnel::definitions::direct {

namespace {

constexpr const char* k_target = "quarnel::definitions::direct";

} // namespace

Status process_direct_definition(std::string_view url, const config::DirectBinaryDefinition& definition,
                                 const std::filesystem::path& target_dir, bool skip_checksum, bool dry_run) {
    const std::filesystem::path destination = target_dir / definition.dest;

    // An error from this check ends the step with that error, whereas the tar path treats such a
    // destination as current.
    const auto necessary = download::is_download_necessary(destination, definition.checksum, skip_checksum);
    if (!necessary) {
        return fail(necessary.error());
    }
    if (!*necessary) {
        QLOG(debug, k_target, "skipping re-download");
        return {};
    }

    // The UTF-8 check runs only when the info line below would be logged; an invalid path then
    // stops the run.
    if (log::would_log(log::Level::info, k_target) && !is_valid_utf8(destination.native())) {
        stop(fmt::format("destination path should be valid UTF-8: {}", quarnel::quoted(destination)));
    }
    QLOG(info, k_target, "downloading {} directly into {}{}", url, destination.native(),
         dry_run ? " -- dry run; skipping" : "");
    if (dry_run) {
        return {};
    }

    const download::Expected expected = download::expected_checksum(definition.checksum, skip_checksum);
    return download::download_to_destination(url, destination, expected, definition.perms);
}

} // namespace quarnel::definitions::direct
