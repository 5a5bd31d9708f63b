#pragma once

#include <string_view>

#include "base/error.hpp"
#include "definition/records.hpp"

namespace quarnel::definition {

// Parses a definition's TOML text (TOML 1.1) into its records. The error is the
// TOML reader's syntax message followed by " at line {}, column {}", or a schema
// message ("missing field `action`", "invalid type: string \"755\", expected u32", ...).
Result<BinaryConfig> parse_definition(std::string_view text);

} // namespace quarnel::definition
