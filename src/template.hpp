#pragma once

#include <string>
#include <string_view>

#include "vars.hpp"

namespace quarnel {

struct TemplateFillError {
    enum class Kind { Invalid, KeyError, TypeError };
    Kind kind = Kind::Invalid;
    std::string message;
};

// The user-facing form: KeyError("Invalid key: platform").
std::string to_string(const TemplateFillError& error);

// Fills the named placeholders of a template ("{os}-{cpu:>8}") from the variables.
std::expected<std::string, TemplateFillError> fill_template(std::string_view text,
                                                            const vars::MachineVars& variables);

} // namespace quarnel
