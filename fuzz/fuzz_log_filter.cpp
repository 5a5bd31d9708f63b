// libFuzzer entry point for the logger's filter parser: any bytes as QUARNEL_LOG.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarnel::log;
    const std::string_view filter_text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> warnings;
    const Filter filter = parse_filter(filter_text, warnings);

    // The default rule is always there, and each target has at most one rule.
    std::size_t defaults = 0;
    for (std::size_t i = 0; i < filter.directives.size(); ++i) {
        if (filter.directives[i].target.empty()) {
            ++defaults;
        }
        for (std::size_t j = i + 1; j < filter.directives.size(); ++j) {
            if (filter.directives[i].target == filter.directives[j].target) {
                __builtin_trap();
            }
        }
    }
    if (defaults != 1) {
        __builtin_trap();
    }
    // Lookups never fail, whatever the rules are.
    for (const std::string_view target : {"quarnel", "quarnel::config", "quarnel::download", ""}) {
        (void)level_for(filter, target);
        (void)enabled(filter, Level::debug, target);
    }
    (void)message_passes(filter, filter_text);
    return 0;
}
