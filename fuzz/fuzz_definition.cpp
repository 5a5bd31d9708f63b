// libFuzzer entry point for the definition reader: any bytes as a definition
// file's text, through the TOML reader and the schema to the diagnostic form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "definition/debug_form.hpp"
#include "definition/reader.hpp"
#include "definition/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = quarnel::definition::parse_definition(text);
    if (!parsed) {
        // A rejection always says why.
        if (parsed.error().empty()) {
            __builtin_trap();
        }
        return 0;
    }
    const std::string form = quarnel::definition::debug_form(*parsed);
    if (form.rfind("BinaryConfig {", 0) != 0) {
        __builtin_trap();
    }
    return 0;
}
