/*
 * Gives a fill error's message, and returns the template text unchanged, reading no variables.
 */
#include "template.hpp"

namespace quarnel {

std::string to_string(const TemplateFillError& error) { return error.message; }
std::expected<std::string, TemplateFillError> fill_template(std::string_view text, const vars::MachineVars&) {
    return std::string(text);
}

} // namespace quarnel
