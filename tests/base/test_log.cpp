#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "support/fixtures.hpp"

using namespace quarnel::log;
using quarnel::test::stderr_during;

namespace {

// The rules of a filter by target, "" being the default.
std::map<std::string, Level> rules_of(const Filter& filter) {
    std::map<std::string, Level> rules;
    for (const auto& directive : filter.directives) {
        EXPECT_TRUE(rules.emplace(directive.target, directive.level).second) << "twice: " << directive.target;
    }
    return rules;
}

constexpr long long k_may_first_2024 = 1714555800; // 2024-05-01T09:30:00Z

} // namespace

TEST(LogFilter, ParsesSpecifications) {
    struct Case {
        std::string filter_text;
        std::map<std::string, Level> rules;
        std::optional<std::string> message_filter;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"", {{"", Level::info}}, {}, {}},
        {"debug", {{"", Level::debug}}, {}, {}},
        {"OFF", {{"", Level::off}}, {}, {}},
        {"TrAcE", {{"", Level::trace}}, {}, {}},
        {"warn,error", {{"", Level::error}}, {}, {}},
        {"quarnel::config", {{"", Level::info}, {"quarnel::config", Level::trace}}, {}, {}},
        {"quarnel::config=", {{"", Level::info}, {"quarnel::config", Level::trace}}, {}, {}},
        {"quarnel::download=trace", {{"", Level::info}, {"quarnel::download", Level::trace}}, {}, {}},
        {"info,quarnel::config=debug/processing",
         {{"", Level::info}, {"quarnel::config", Level::debug}},
         "processing",
         {}},
        // A later rule for the same target replaces the earlier one.
        {"quarnel=debug,quarnel=error", {{"", Level::info}, {"quarnel", Level::error}}, {}, {}},
        // Blanks around entries and around '=' are ignored; empty entries are skipped.
        {" , quarnel = Debug ,, warn ,", {{"", Level::warn}, {"quarnel", Level::debug}}, {}, {}},
        {"/text", {{"", Level::info}}, "text", {}},
        {"debug/", {{"", Level::debug}}, "", {}},
        {"debug/with blank", {{"", Level::debug}}, "with blank", {}},
        // A word that is not a level name is a target.
        {"warning", {{"", Level::info}, {"warning", Level::trace}}, {}, {}},

        {"quarnel=loud", {{"", Level::info}}, {}, {"invalid logging spec 'loud'"}},
        {"a=b=c,debug", {{"", Level::debug}}, {}, {"invalid logging spec 'a=b=c'"}},
        {"x=1, y = verbose ,quarnel=warn",
         {{"", Level::info}, {"quarnel", Level::warn}},
         {},
         {"invalid logging spec '1'", "invalid logging spec 'verbose'"}},
        // More than one '/': nothing of it is applied.
        {"debug/a/b", {{"", Level::info}}, {}, {"invalid logging spec 'debug/a/b' (too many '/'s)"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        const Filter filter = parse_filter(c.filter_text, warnings);
        EXPECT_EQ(rules_of(filter), c.rules) << c.filter_text;
        EXPECT_EQ(filter.message_filter, c.message_filter) << c.filter_text;
        EXPECT_EQ(warnings, c.warnings) << c.filter_text;
    }
}

TEST(LogFilter, LongestPrefixRuleDecides) {
    struct Case {
        std::string filter_text;
        std::string target;
        Level expected;
    };
    const Case cases[] = {
        {"", "quarnel", Level::info},
        {"", "quarnel::download", Level::info},
        {"quarnel::config=debug", "quarnel::config", Level::debug},
        {"quarnel::config=debug", "quarnel", Level::info},
        {"quarnel::config=debug", "quarnel::download", Level::info},
        {"quarnel=warn", "quarnel::definitions::tar", Level::warn},
        {"quarnel=warn,quarnel::definitions=trace", "quarnel::definitions::tar", Level::trace},
        {"quarnel::definitions=trace,quarnel=warn", "quarnel::definitions::direct", Level::trace},
        {"quarnel::definitions=trace,quarnel=warn", "quarnel::config", Level::warn},
        // Plain string prefix, not only on "::" boundaries.
        {"quarnel::conf=error", "quarnel::config", Level::error},
        {"quarnel=off", "quarnelx", Level::off},
        // A library's own target falls back to the default rule.
        {"error,quarnel=trace", "hyper::client", Level::error},
        {"off,quarnel::download", "quarnel::download", Level::trace},
        {"off,quarnel::download", "quarnel", Level::off},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        const Filter filter = parse_filter(c.filter_text, warnings);
        EXPECT_EQ(level_for(filter, c.target), c.expected) << c.filter_text << " / " << c.target;
    }

    std::vector<std::string> warnings;
    const Filter filter = parse_filter("warn,quarnel::config=debug", warnings);
    EXPECT_TRUE(enabled(filter, Level::error, "quarnel"));
    EXPECT_TRUE(enabled(filter, Level::warn, "quarnel"));
    EXPECT_FALSE(enabled(filter, Level::info, "quarnel"));
    EXPECT_TRUE(enabled(filter, Level::debug, "quarnel::config"));
    EXPECT_FALSE(enabled(filter, Level::trace, "quarnel::config"));
    const Filter silent = parse_filter("off", warnings);
    EXPECT_FALSE(enabled(silent, Level::error, "quarnel"));
}

TEST(LogFilter, MessageFilterIsASubstring) {
    std::vector<std::string> warnings;
    const Filter filter = parse_filter("debug/process", warnings);
    EXPECT_TRUE(message_passes(filter, "processing defs/a"));
    EXPECT_TRUE(message_passes(filter, "reprocess"));
    EXPECT_FALSE(message_passes(filter, "Process"));
    EXPECT_FALSE(message_passes(filter, "defs/sub is a directory, skipping"));
    EXPECT_TRUE(message_passes(parse_filter("debug", warnings), "anything"));
}

TEST(LogStyle, ColourChoice) {
    struct Case {
        StyleChoice style;
        ColourEnv env;
        bool terminal;
        bool expected;
    };
    const ColourEnv plain_term{{}, {}, {}, "xterm-256color", false};
    const Case cases[] = {
        {StyleChoice::always, {}, false, true},
        {StyleChoice::always, {"1", {}, {}, {}, false}, false, true},
        {StyleChoice::never, plain_term, true, false},
        {StyleChoice::never, {{}, "1", {}, {}, false}, true, false},
        {StyleChoice::automatic, plain_term, true, true},
        {StyleChoice::automatic, plain_term, false, false},
        {StyleChoice::automatic, {}, true, false},
        {StyleChoice::automatic, {{}, {}, {}, "dumb", false}, true, false},
        {StyleChoice::automatic, {{}, {}, {}, "dumb", true}, true, true},
        {StyleChoice::automatic, {{}, {}, "1", {}, false}, true, true},
        {StyleChoice::automatic, {{}, {}, "", {}, false}, true, true},
        {StyleChoice::automatic, {{}, {}, "0", "xterm", false}, true, false},
        {StyleChoice::automatic, {{}, {}, {}, {}, true}, true, true},
        {StyleChoice::automatic, {{}, {}, {}, {}, true}, false, false},
        // NO_COLOR wins over everything automatic; an empty NO_COLOR counts as unset.
        {StyleChoice::automatic, {"1", "1", {}, "xterm", false}, true, false},
        {StyleChoice::automatic, {"", {}, {}, "xterm", false}, true, true},
        // CLICOLOR_FORCE works without a terminal and over CLICOLOR=0; empty does nothing.
        {StyleChoice::automatic, {{}, "1", {}, {}, false}, false, true},
        {StyleChoice::automatic, {{}, "1", "0", {}, false}, false, true},
        {StyleChoice::automatic, {{}, "", {}, {}, false}, false, false},
    };
    int row = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(use_colour(c.style, c.env, c.terminal), c.expected) << "row " << row;
        ++row;
    }
    EXPECT_EQ(parse_style("always"), StyleChoice::always);
    EXPECT_EQ(parse_style("never"), StyleChoice::never);
    EXPECT_EQ(parse_style("auto"), StyleChoice::automatic);
    EXPECT_EQ(parse_style("Never"), StyleChoice::automatic);
    EXPECT_EQ(parse_style(""), StyleChoice::automatic);
}

TEST(LogRecord, LineLayout) {
    struct Case {
        Level level;
        std::string target;
        std::string message;
        long long seconds;
        bool colour;
        std::string expected;
    };
    const Case cases[] = {
        {Level::warn, "quarnel", "defs/sub is a directory, skipping", k_may_first_2024, false,
         "[2024-05-01T09:30:00Z WARN  quarnel] defs/sub is a directory, skipping\n"},
        {Level::error, "quarnel::download", "boom", k_may_first_2024, false,
         "[2024-05-01T09:30:00Z ERROR quarnel::download] boom\n"},
        {Level::info, "quarnel::config", "processing a", 0, false,
         "[1970-01-01T00:00:00Z INFO  quarnel::config] processing a\n"},
        {Level::debug, "quarnel", "", 951782400, false, "[2000-02-29T00:00:00Z DEBUG quarnel] \n"},
        {Level::trace, "t", "x", 4102444799, false, "[2099-12-31T23:59:59Z TRACE t] x\n"},
        // Continuation lines are indented; a final line end leaves an indented empty line.
        {Level::debug, "quarnel::config", "BinaryConfig {\n  a: 1,\n}", k_may_first_2024, false,
         "[2024-05-01T09:30:00Z DEBUG quarnel::config] BinaryConfig {\n      a: 1,\n    }\n"},
        {Level::info, "quarnel", "a\n", k_may_first_2024, false,
         "[2024-05-01T09:30:00Z INFO  quarnel] a\n    \n"},
        {Level::info, "quarnel", "cr\rstays", k_may_first_2024, false,
         "[2024-05-01T09:30:00Z INFO  quarnel] cr\rstays\n"},

        {Level::error, "quarnel", "m", k_may_first_2024, true,
         "\x1b[90m[\x1b[0m2024-05-01T09:30:00Z \x1b[1m\x1b[31mERROR\x1b[0m quarnel\x1b[90m]\x1b[0m m\n"},
        {Level::warn, "quarnel", "m", k_may_first_2024, true,
         "\x1b[90m[\x1b[0m2024-05-01T09:30:00Z \x1b[33mWARN \x1b[0m quarnel\x1b[90m]\x1b[0m m\n"},
        {Level::info, "quarnel", "m", k_may_first_2024, true,
         "\x1b[90m[\x1b[0m2024-05-01T09:30:00Z \x1b[32mINFO \x1b[0m quarnel\x1b[90m]\x1b[0m m\n"},
        {Level::debug, "quarnel", "m\nn", k_may_first_2024, true,
         "\x1b[90m[\x1b[0m2024-05-01T09:30:00Z \x1b[34mDEBUG\x1b[0m quarnel\x1b[90m]\x1b[0m m\n    n\n"},
        {Level::trace, "quarnel", "m", k_may_first_2024, true,
         "\x1b[90m[\x1b[0m2024-05-01T09:30:00Z \x1b[36mTRACE\x1b[0m quarnel\x1b[90m]\x1b[0m m\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_record(c.level, c.target, c.message, c.seconds, c.colour), c.expected) << c.message;
    }
}

namespace {

// The message part of each formatted record, in order.
std::vector<std::string> messages_of(const std::string& records) {
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < records.size()) {
        const auto end = records.find('\n', start);
        const std::string line = records.substr(start, end - start);
        messages.push_back(line.substr(line.find("] ") + 2));
        start = end + 1;
    }
    return messages;
}

} // namespace

TEST(LogCapture, TakesTheRecordsOfItsOwnThreadOnly) {
    using Messages = std::vector<std::string>;
    std::string outer_text;
    std::string inner_text;
    std::string other_text;
    const std::string written = stderr_during([&] {
        Capture outer;
        QLOG(info, "quarnel", "one");
        QLOG(debug, "quarnel", "filtered out, never captured");
        {
            Capture inner;
            QLOG(warn, "quarnel", "two");
            inner_text = inner.take();
            QLOG(info, "quarnel", "three");
            inner_text += inner.take();
        }
        // Another thread is unaffected by this capture and has its own.
        std::thread other([&] {
            QLOG(info, "quarnel", "uncaptured");
            Capture own;
            QLOG(info, "quarnel", "four");
            other_text = own.take();
        });
        other.join();
        QLOG(info, "quarnel", "five https://example.org/t?token=secret");
        outer_text = outer.take();
        EXPECT_EQ(outer.take(), "");
    });
    EXPECT_EQ(messages_of(outer_text), (Messages{"one", "five https://example.org/t?token=***"}));
    EXPECT_EQ(messages_of(inner_text), (Messages{"two", "three"}));
    EXPECT_EQ(messages_of(other_text), (Messages{"four"}));
    EXPECT_EQ(messages_of(written), (Messages{"uncaptured"}));
    // Captured records are formatted exactly as written ones.
    EXPECT_TRUE(outer_text.starts_with("[")) << outer_text;
    EXPECT_NE(outer_text.find(" INFO  quarnel] one\n"), std::string::npos) << outer_text;

    // Once the capture has ended, records go to standard error again.
    EXPECT_EQ(messages_of(stderr_during([] { QLOG(info, "quarnel", "six"); })), (Messages{"six"}));
}
