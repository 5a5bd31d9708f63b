/*
 * Logging with the filter and style inputs ignored. Every level at or below Level::info in enum
 * order is enabled. Each record is written to stderr as the target in brackets, then the message
 * and a newline; level, time and colour are dropped.
 */
#include "log.hpp"

#include <cstdio>

namespace quarnel::log {

// Placeholder until the filter lands: info and above, plain layout.
Filter parse_filter(std::string_view, std::vector<std::string>&) { return {}; }
Level level_for(const Filter&, std::string_view) { return Level::info; }
bool enabled(const Filter&, Level level, std::string_view) { return level <= Level::info; }
StyleChoice parse_style(std::string_view) { return StyleChoice::automatic; }
bool use_colour(StyleChoice, const ColourEnv&, bool) { return false; }
std::string format_record(Level, std::string_view target, std::string_view message, long long, bool) {
    return fmt::format("[{}] {}\n", target, message);
}
void init_from_environment() {}
bool would_log(Level level, std::string_view) { return level <= Level::info; }
void write(Level level, std::string_view target, std::string_view message) {
    std::fputs(format_record(level, target, message, 0, false).c_str(), stderr);
}

} // namespace quarnel::log
