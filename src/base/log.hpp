#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quarnel::log {

enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// One directive of the filter: a target (empty: the default rule) and the most
// verbose level it lets through.
struct Directive {
    std::string target;
    Level level = Level::info;
};

struct Filter {
    std::vector<Directive> directives;         // at most one per target; "" is the default, always present
    std::optional<std::string> message_filter; // text a message must contain
};

// Parses a filter text ("info,quarnel::config=debug/processing") over
// the default (info for every target). Entries are separated by commas, blanks
// around them are ignored: a level name sets the default, "target=level" sets
// the target's rule, "target" or "target=" lets all of the target's records
// through; a later rule for the same target replaces the earlier one. Text after
// a '/' is the message filter. Entries that cannot be read are left out and
// their texts ("invalid logging spec 'x'") appended to warnings; with more than
// one '/' nothing is applied ("invalid logging spec '...' (too many '/'s)").
Filter parse_filter(std::string_view filter_text, std::vector<std::string>& warnings);

// "off", "error", "warn", "info", "debug", "trace" in any letter case.
std::optional<Level> parse_level(std::string_view name);

// The level limit for a target: the rule with the longest target that is a
// plain string prefix of it ("quarnel::conf" covers "quarnel::config"), else the
// default rule.
Level level_for(const Filter& filter, std::string_view target);

// Whether a record passes the filter's level (not the message filter).
bool enabled(const Filter& filter, Level level, std::string_view target);

// Whether a message passes the filter's message text (always, without one).
bool message_passes(const Filter& filter, std::string_view message);

enum class StyleChoice { automatic, always, never };
// "always", "never"; anything else is the automatic choice.
StyleChoice parse_style(std::string_view value);

// Environment values that decide colour, read once at start-up.
struct ColourEnv {
    std::optional<std::string> no_color;
    std::optional<std::string> clicolor_force;
    std::optional<std::string> clicolor;
    std::optional<std::string> term;
    bool ci_present = false;
};
// The automatic choice: NO_COLOR (non-empty) off, else CLICOLOR_FORCE (non-empty)
// on, else CLICOLOR=0 off, else on a terminal when TERM is set and not "dumb",
// CLICOLOR is set or CI is present.
bool use_colour(StyleChoice style, const ColourEnv& env, bool stderr_is_terminal);

// The record's line (with its final newline): "[2024-05-01T09:30:00Z WARN  quarnel] text",
// time in UTC, continuation lines indented by four blanks, colour codes when asked
// (brackets bright black, level name by level).
std::string format_record(Level level, std::string_view target, std::string_view message,
                          long long unix_seconds, bool colour);

// Installs the process-wide logger from QUARNEL_LOG, QUARNEL_LOG_STYLE and the
// colour conventions; later calls do nothing. Warnings about the filter go to
// standard error. Before it runs, records are filtered by the default (info).
void init_from_environment();

// Whether records are coloured. Everything else this process writes to standard
// error in colour (the progress bar) follows the same choice.
bool uses_colour();

// The same rules (QUARNEL_LOG_STYLE, NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM,
// CI) applied to another descriptor, for what goes to standard output.
bool uses_colour_on(int fd);

// Whether a record of this level and target would be shown. Cheap: callers use
// it (through QLOG) to skip formatting records that are filtered out. Safe from
// any thread: the installed filter never changes.
bool would_log(Level level, std::string_view target);

// Writes one record, if the filter passes it, as a single write on standard
// error, or appends it to the capture active on the calling thread.
void write(Level level, std::string_view target, std::string_view message);

// While a capture lives, the records written on its thread are appended to it
// (formatted as on standard error) instead of being written; other threads
// are not affected. Lets work that runs beside other work hand its records
// over whole, to be printed in order. Captures nest: the innermost one takes
// the records, and the one before it is active again when it ends.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // The records captured so far; the capture starts over empty.
    std::string take();

private:
    friend void write(Level level, std::string_view target, std::string_view message);
    std::string m_text;
    Capture* m_previous;
};

} // namespace quarnel::log

// Formats and writes a record only when its level and target are enabled.
#define QLOG(level, target, ...)                                                                             \
    do {                                                                                                     \
        if (::quarnel::log::would_log(::quarnel::log::Level::level, (target))) {                             \
            ::quarnel::log::write(::quarnel::log::Level::level, (target), ::fmt::format(__VA_ARGS__));       \
        }                                                                                                    \
    } while (false)
