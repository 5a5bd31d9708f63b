#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace quarnel::config {

struct ChecksumDefinition {
    std::string checksum_type = "sha256";
    std::optional<std::string> key;
    std::map<std::string, std::string> values;
};

struct DirectBinaryDefinition {
    std::string dest;
    std::uint32_t perms = 0755;
    ChecksumDefinition checksum;
};

struct TarMemberDefinition {
    std::string member_name;
    std::string dest;
    std::uint32_t perms = 0755;
    ChecksumDefinition checksum;
};

struct TarBinaryDefinition {
    std::uint8_t strip_components = 0;
    std::vector<TarMemberDefinition> members;
};

using BinaryDefinition = std::variant<DirectBinaryDefinition, TarBinaryDefinition>;

struct BinaryConfig {
    std::optional<std::string> source_url;
    std::optional<std::map<std::string, std::string>> source_urls;
    BinaryDefinition definition;
};

// Parses a definition's TOML text (TOML 1.1) into its records. The error is the
// TOML reader's syntax message followed by " at line {}, column {}", or a schema
// message ("missing field `action`", "invalid type: string \"755\", expected u32", ...).
Result<BinaryConfig> parse_definition(std::string_view text);

// The multi-line diagnostic form of a parsed definition ("BinaryConfig {\n    source_url: ...").
std::string debug_form(const BinaryConfig& config);

// Handles one definition file: reads and parses it, chooses the URL for this
// machine and runs the installer of its kind. Unusable definitions stop the
// run: "failed to read config file: " + the read error's diagnostic form
// (Os { code: 2, kind: NotFound, ... }), "failed to parse config file: " + the
// parse message in quoted form, the source URL stops, and "config file path
// should be valid UTF-8 text" when the path cannot be logged. The installer's
// error text is returned unchanged.
Status process_config_file(const std::filesystem::path& path, const std::filesystem::path& target_dir,
                           bool skip_checksum, bool dry_run);

} // namespace quarnel::config
