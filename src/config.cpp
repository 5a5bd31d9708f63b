/*
 * process_config_file logs the definition path in plain form and returns success; parse_definition
 * returns a failure, and debug_form returns an empty text.
 */
#include "config.hpp"

#include "log.hpp"
#include "quote.hpp"

namespace quarnel::config {

Result<BinaryConfig> parse_definition(std::string_view) { return fail("not implemented"); }
std::string debug_form(const BinaryConfig&) { return {}; }

Status process_config_file(const std::filesystem::path& path, const std::filesystem::path&, bool, bool) {
    QLOG(info, "quarnel::config", "processing {}", plain(path));
    return {};
}

} // namespace quarnel::config
