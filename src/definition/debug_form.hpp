#pragma once

#include <string>

#include "definition/records.hpp"

namespace quarnel::definition {

// The multi-line diagnostic form of a parsed definition ("BinaryConfig {\n    source_url: ...").
std::string debug_form(const BinaryConfig& config);

} // namespace quarnel::definition
