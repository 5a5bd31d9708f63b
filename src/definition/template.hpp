#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "definition/machine.hpp"

namespace quarnel::definition {

struct TemplateFillError {
    enum class Kind { Invalid, KeyError, TypeError };
    Kind kind = Kind::Invalid;
    std::string message;
};

// The form in which a stop shows the error: the kind, then the message quoted
// in parentheses, as KeyError("Invalid key: platform").
std::string to_string(const TemplateFillError& error);

// Fills the placeholders of `text` ("{os}-{cpu:>8}", "{{" and "}}" for literal
// braces) from `variables`. Returns the filled text, or the first error met:
// Invalid (bad braces or format specifier), KeyError ("Invalid key: {name}") or
// TypeError (a format specifier that does not apply to text).
std::expected<std::string, TemplateFillError> fill_template(std::string_view text,
                                                            const MachineVars& variables);

} // namespace quarnel::definition
