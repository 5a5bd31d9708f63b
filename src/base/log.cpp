/*
 * Parses filter texts into directives, decides colour from the environment, and formats and emits
 * log records. init_from_environment builds one Logger and publishes it through an atomic pointer;
 * until then current() falls back to a default logger holding only the info rule. write() tests
 * level and message filter, redacts secrets, formats the line, then appends it to the thread's
 * innermost Capture or writes it to standard error.
 */
#include "base/log.hpp"

#include "base/redact.hpp"

#include "base/io.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

namespace quarnel::log {

namespace {

constexpr std::string_view k_blanks = " \t\r\n\f\v";
constexpr std::string_view k_reset = "\x1b[0m";
constexpr std::string_view k_subtle = "\x1b[90m";

// The installed logger: built once, then only read, so any thread may use it.
struct Logger {
    Filter filter;
    Level most_verbose = Level::info; // the loosest rule, for a cheap first test
    bool colour = false;
};

// Gives an empty view when the text is all blanks; otherwise last >= first, so the length last -
// first + 1 is at least 1.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(k_blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(k_blanks);
    return text.substr(first, last - first + 1);
}

// Keeps at most one directive per target: an existing target gets its level replaced in place, so
// a later rule wins; a new target is appended.
void set_rule(Filter& filter, std::string_view target, Level level) {
    for (auto& directive : filter.directives) {
        if (directive.target == target) {
            directive.level = level;
            return;
        }
    }
    filter.directives.push_back(Directive{std::string(target), level});
}

// Without '=', a level name sets the default and anything else is a target enabled to trace:
// "debug" sets the default, "quarnel::net" lets all its records through. A second '=' rejects the
// whole entry.
void apply_entry(Filter& filter, std::string_view entry, std::vector<std::string>& warnings) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
        if (auto level = parse_level(entry)) {
            set_rule(filter, "", *level);
        } else {
            set_rule(filter, entry, Level::trace);
        }
        return;
    }
    if (entry.find('=', equals + 1) != std::string_view::npos) {
        warnings.push_back(fmt::format("invalid logging spec '{}'", entry));
        return;
    }
    const std::string_view target = trim(entry.substr(0, equals));
    const std::string_view level_text = trim(entry.substr(equals + 1));
    if (level_text.empty()) {
        set_rule(filter, target, Level::trace);
    } else if (auto level = parse_level(level_text)) {
        set_rule(filter, target, *level);
    } else {
        warnings.push_back(fmt::format("invalid logging spec '{}'", level_text));
    }
}

Logger make_logger(Filter filter, bool colour) {
    // Starts from off (0) and keeps the highest level over all directives; since Level grows with
    // verbosity, rules info (3) and debug (4) give most_verbose debug.
    Logger logger{std::move(filter), Level::off, colour};
    for (const auto& directive : logger.filter.directives) {
        logger.most_verbose = std::max(logger.most_verbose, directive.level);
    }
    return logger;
}

const Logger& default_logger() {
    // Built once on first use by a thread-safe static; an empty text yields just the default info
    // rule and no warnings, so they are dropped.
    static const Logger logger = [] {
        std::vector<std::string> ignored;
        return make_logger(parse_filter("", ignored), false);
    }();
    return logger;
}

// Null until init_from_environment publishes the logger; the release store pairs with the acquire
// load in current() so readers see a fully built Logger.
std::atomic<const Logger*> g_installed{nullptr};

thread_local Capture* t_capture = nullptr;

const Logger& current() {
    const Logger* installed = g_installed.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : default_logger();
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::string_view level_name(Level level) {
    switch (level) {
    case Level::error:
        return "ERROR";
    case Level::warn:
        return "WARN";
    case Level::info:
        return "INFO";
    case Level::debug:
        return "DEBUG";
    case Level::trace:
        return "TRACE";
    case Level::off:
        break;
    }
    return "OFF";
}

std::string_view level_style(Level level) {
    switch (level) {
    case Level::error:
        return "\x1b[1m\x1b[31m";
    case Level::warn:
        return "\x1b[33m";
    case Level::info:
        return "\x1b[32m";
    case Level::debug:
        return "\x1b[34m";
    case Level::trace:
        return "\x1b[36m";
    case Level::off:
        break;
    }
    return "";
}

// gmtime_r fills a local tm instead of shared static storage; tm_year counts from 1900 and tm_mon
// from 0, hence the adjustments.
std::string timestamp(long long unix_seconds) {
    const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

} // namespace

std::optional<Level> parse_level(std::string_view name) {
    constexpr std::pair<std::string_view, Level> k_names[] = {
        {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
        {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace},
    };
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [text, level] : k_names) {
        if (std::ranges::equal(name, text, {}, lower)) {
            return level;
        }
    }
    return std::nullopt;
}

Filter parse_filter(std::string_view filter_text, std::vector<std::string>& warnings) {
    Filter filter;
    // The default rule goes in first, so it exists even for an empty or rejected text, and an
    // entry such as "debug" overwrites it through set_rule.
    filter.directives.push_back(Directive{"", Level::info});

    // Everything after the first '/' is the message filter; a second '/' returns before any entry
    // is applied, leaving only the default rule.
    const auto slash = filter_text.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view message = filter_text.substr(slash + 1);
        if (message.find('/') != std::string_view::npos) {
            warnings.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", filter_text));
            return filter;
        }
        filter.message_filter = std::string(message);
    }

    std::string_view entries = filter_text.substr(0, slash);
    // Splits on commas and skips empty pieces, so "info,,x=debug," applies two entries.
    while (true) {
        const auto comma = entries.find(',');
        const std::string_view entry = trim(entries.substr(0, comma));
        if (!entry.empty()) {
            apply_entry(filter, entry, warnings);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        entries.remove_prefix(comma + 1);
    }
    return filter;
}

// The default target "" is a prefix of every target and so the fallback; with rules "" and
// "quarnel::conf", "quarnel::config" gets the second and "quarnel::net" the default.
Level level_for(const Filter& filter, std::string_view target) {
    const Directive* best = nullptr;
    for (const auto& directive : filter.directives) {
        if (target.starts_with(directive.target) &&
            (best == nullptr || directive.target.size() > best->target.size())) {
            best = &directive;
        }
    }
    return best != nullptr ? best->level : Level::off;
}

bool enabled(const Filter& filter, Level level, std::string_view target) {
    // A record of level off is never shown; otherwise a lower number is less verbose, so error (1)
    // passes a warn (2) limit but debug (4) does not.
    return level != Level::off && level <= level_for(filter, target);
}

bool message_passes(const Filter& filter, std::string_view message) {
    return !filter.message_filter || message.find(*filter.message_filter) != std::string_view::npos;
}

StyleChoice parse_style(std::string_view value) {
    if (value == "always") {
        return StyleChoice::always;
    }
    if (value == "never") {
        return StyleChoice::never;
    }
    return StyleChoice::automatic;
}

bool use_colour(StyleChoice style, const ColourEnv& env, bool stderr_is_terminal) {
    if (style != StyleChoice::automatic) {
        return style == StyleChoice::always;
    }
    const auto non_empty = [](const std::optional<std::string>& value) { return value && !value->empty(); };
    if (non_empty(env.no_color)) {
        return false;
    }
    if (non_empty(env.clicolor_force)) {
        return true;
    }
    if (env.clicolor == "0") {
        return false;
    }
    const bool term_has_colour = env.term && *env.term != "dumb";
    return stderr_is_terminal && (term_has_colour || env.clicolor.has_value() || env.ci_present);
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          long long unix_seconds, bool colour) {
    const auto subtle = [colour](std::string_view text) {
        return colour ? fmt::format("{}{}{}", k_subtle, text, k_reset) : std::string(text);
    };
    const std::string padded_level = fmt::format("{:<5}", level_name(level));

    std::string line = subtle("[");
    line += timestamp(unix_seconds);
    line += ' ';
    if (colour) {
        line += level_style(level);
        line += padded_level;
        line += k_reset;
    } else {
        line += padded_level;
    }
    line += ' ';
    line += target;
    line += subtle("]");
    line += ' ';
    // Each newline is followed by four blanks, so continuation lines indent under the record; a
    // message ending in a newline leaves those blanks before the final newline.
    for (const char c : message) {
        line += c;
        if (c == '\n') {
            line += "    ";
        }
    }
    line += '\n';
    return line;
}

namespace {

ColourEnv colour_env() {
    return ColourEnv{env_value("NO_COLOR"), env_value("CLICOLOR_FORCE"), env_value("CLICOLOR"),
                     env_value("TERM"), std::getenv("CI") != nullptr};
}

} // namespace

void init_from_environment() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::vector<std::string> warnings;
        Filter filter = parse_filter(env_value("QUARNEL_LOG").value_or(""), warnings);
        for (const auto& warning : warnings) {
            (void)write_all(STDERR_FILENO, fmt::format("warning: {}, ignoring it\n", warning));
        }
        const ColourEnv env = colour_env();
        const StyleChoice style = parse_style(env_value("QUARNEL_LOG_STYLE").value_or(""));
        const bool colour = use_colour(style, env, ::isatty(STDERR_FILENO) == 1);
        // Never freed: records may still be written while static objects are destroyed.
        g_installed.store(new Logger(make_logger(std::move(filter), colour)), std::memory_order_release);
    });
}

bool uses_colour() { return current().colour; }

bool uses_colour_on(int fd) {
    // Reads the environment afresh on each call instead of using the installed logger, so it works
    // before init_from_environment and for descriptors other than standard error.
    return use_colour(parse_style(env_value("QUARNEL_LOG_STYLE").value_or("")), colour_env(),
                      ::isatty(fd) == 1);
}

bool would_log(Level level, std::string_view target) {
    const Logger& logger = current();
    // most_verbose is a cheap upper bound tested before scanning the directives; the message
    // filter waits for write(), as the message is not formatted yet.
    return level <= logger.most_verbose && enabled(logger.filter, level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    const Logger& logger = current();
    if (!enabled(logger.filter, level, target) || !message_passes(logger.filter, message)) {
        return;
    }
    // URLs in records may carry passwords and tokens; the log never shows them.
    std::string record =
        format_record(level, target, redact_secrets(message), std::time(nullptr), logger.colour);
    // A captured record is only appended, never written here; it reaches standard error only if
    // the capture's owner prints what take() returns.
    if (t_capture != nullptr) {
        t_capture->m_text += record;
        return;
    }
    (void)write_all(STDERR_FILENO, record);
}

// Saves the thread's current capture and becomes the innermost; the destructor restores it, so
// captures on one thread must end in reverse order of creation.
Capture::Capture() : m_previous(t_capture) { t_capture = this; }

Capture::~Capture() { t_capture = m_previous; }

std::string Capture::take() { return std::exchange(m_text, {}); }

} // namespace quarnel::log
