// libFuzzer entry point for the template filler: any bytes as a template.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "definition/template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const quarnel::definition::MachineVars variables{
        {"os", "linux"}, {"cpu", "amd64"}, {"wide", "\u65e5\U0001f980\xff"}, {"", "empty name"}, {"none", ""},
    };
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto filled = quarnel::definition::fill_template(text, variables);
    if (!filled) {
        (void)quarnel::definition::to_string(filled.error());
        return 0;
    }
    // Without braces a template is plain text and must come back unchanged.
    if (text.find_first_of("{}") == std::string_view::npos && *filled != text) {
        __builtin_trap();
    }
    return 0;
}
