/*
 * Tests parse_args and jobs_for on whole command lines: each case gets a program name prepended as
 * argv[0], and the outcome is either Args with the parsed fields or an ArgsExit carrying the exact
 * text to print and the exit status, 0 for help and version and 2 for usage errors. Expected error
 * texts come from usage_error, whose usage line names the last path part of argv[0].
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "support/expected_help.hpp"

using namespace quarnel;
using namespace quarnel::app;

namespace {

using test::k_help;

// The default program "/usr/bin/quarnel" makes the usage line read "quarnel".
std::string usage_error(const std::string& message) {
    return "error: " + message + "\n\nUsage: quarnel [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// argv points into the local args vector, which outlives the parse_args call that reads it.
std::variant<Args, ArgsExit> parse(std::vector<std::string> args, std::string program = "/usr/bin/quarnel") {
    args.insert(args.begin(), std::move(program));
    std::vector<const char*> argv;
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    return parse_args(argv);
}

// Brackets each argument so empty ones show up: {"", "a"} is described as "[][a]".
std::string describe(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) {
        text += "[" + arg + "]";
    }
    return text;
}

} // namespace

TEST(Args, ValidCommandLines) {
    // The fields these cases set; options with tables of their own are left out.
    struct Expected {
        // Fields are listed in the order the brace initializers of the cases below fill them.
        bool skip_checksum = false;
        bool dry_run = false;
        std::optional<std::string> config_dir;
        std::optional<std::string> target_dir;
    };
    struct Case {
        std::vector<std::string> args;
        Expected expected;
    };
    // "--target-dir=a=b" splits at the first "=", "--config-dir=--dry-run" takes the whole rest as
    // the value, and "--" ends the options without adding any.
    const Case cases[] = {
        {{}, {}},
        {{"--skip-checksum"}, {true, false, {}, {}}},
        {{"-n"}, {false, true, {}, {}}},
        {{"--dry-run"}, {false, true, {}, {}}},
        {{"--skip-checksum", "-n"}, {true, true, {}, {}}},
        {{"--config-dir", "/x"}, {false, false, "/x", {}}},
        {{"--config-dir=/x"}, {false, false, "/x", {}}},
        {{"--target-dir", "~/bin", "--config-dir", "defs"}, {false, false, "defs", "~/bin"}},
        {{"--target-dir=a=b"}, {false, false, {}, "a=b"}},
        // An empty value is passed on as empty text.
        {{"--config-dir="}, {false, false, "", {}}},
        {{"--config-dir", ""}, {false, false, "", {}}},
        // "-" is a value, as it usually names standard input.
        {{"--config-dir", "-"}, {false, false, "-", {}}},
        {{"--target-dir", "caf\xC3\xA9 dir"}, {false, false, {}, "caf\xC3\xA9 dir"}},
        {{"--config-dir=--dry-run"}, {false, false, "--dry-run", {}}},
        {{"-n", "--"}, {false, true, {}, {}}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        // The failure message calls std::get<ArgsExit> only when the assertion fails, that is,
        // when parsed does hold an ArgsExit.
        ASSERT_TRUE(std::holds_alternative<Args>(parsed))
            << describe(c.args) << ": " << std::get<ArgsExit>(parsed).text;
        const Args& args = std::get<Args>(parsed);
        EXPECT_EQ(args.skip_checksum, c.expected.skip_checksum) << describe(c.args);
        EXPECT_EQ(args.dry_run, c.expected.dry_run) << describe(c.args);
        EXPECT_EQ(args.config_dir, c.expected.config_dir) << describe(c.args);
        EXPECT_EQ(args.target_dir, c.expected.target_dir) << describe(c.args);
    }
}

TEST(Args, RecordOptionsAndTheirCombinations) {
    struct Case {
        std::vector<std::string> args;
        bool status, json, prune, verify, dry_run;
    };
    // --json needs --status but may come before it; --verify and --dry-run combine with either
    // record option.
    const Case valid[] = {
        {{"--status"}, true, false, false, false, false},
        {{"--status", "--json"}, true, true, false, false, false},
        {{"--json", "--status"}, true, true, false, false, false},
        {{"--status", "--verify", "-n"}, true, false, false, true, true},
        {{"--prune"}, false, false, true, false, false},
        {{"--prune", "--dry-run", "--verify"}, false, false, true, true, true},
        {{"--verify"}, false, false, false, true, false},
    };
    for (const auto& c : valid) {
        const auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Args>(parsed))
            << describe(c.args) << ": " << std::get<ArgsExit>(parsed).text;
        const Args& args = std::get<Args>(parsed);
        EXPECT_EQ(args.status, c.status) << describe(c.args);
        EXPECT_EQ(args.json, c.json) << describe(c.args);
        EXPECT_EQ(args.prune, c.prune) << describe(c.args);
        EXPECT_EQ(args.verify, c.verify) << describe(c.args);
        EXPECT_EQ(args.dry_run, c.dry_run) << describe(c.args);
        EXPECT_FALSE(args.skip_checksum) << describe(c.args);
    }

    // Each refusal has status 2 and names the first offending argument.
    const std::pair<std::vector<std::string>, std::string> errors[] = {
        {{"--json"}, usage_error("the argument '--json' requires '--status'")},
        {{"--json", "--prune"}, usage_error("the argument '--json' requires '--status'")},
        {{"--status", "--prune"}, usage_error("the argument '--status' cannot be used with '--prune'")},
        {{"--status", "--status"}, usage_error("the argument '--status' cannot be used multiple times")},
        {{"--verify=yes"}, usage_error("unexpected value 'yes' for '--verify' found; no more were expected")},
        // An unknown argument is named before a wrong combination.
        {{"--json", "--nope"}, usage_error("unexpected argument '--nope' found")},
    };
    for (const auto& [args, text] : errors) {
        const auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<ArgsExit>(parsed)) << describe(args);
        EXPECT_EQ(std::get<ArgsExit>(parsed).text, text) << describe(args);
        EXPECT_EQ(std::get<ArgsExit>(parsed).status, 2) << describe(args);
    }
}

TEST(Args, HelpVersionAndErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
        int status;
    };
    // Help and version exit with status 0 even when other flags precede them, as in "-nh"; a
    // combined "-nx" reports only the unknown letter.
    const Case cases[] = {
        {{"--help"}, k_help, 0},
        {{"-h"}, k_help, 0},
        {{"-V"}, "quarnel 0.1.1\n", 0},
        {{"--version"}, "quarnel 0.1.1\n", 0},
        // Arguments are read in order: the first help, version or error decides.
        {{"-n", "--help", "--nope"}, k_help, 0},
        {{"--nope", "--help"}, usage_error("unexpected argument '--nope' found"), 2},
        {{"-nh"}, k_help, 0},
        {{"-nV"}, "quarnel 0.1.1\n", 0},

        {{"--nope"}, usage_error("unexpected argument '--nope' found"), 2},
        {{"--nope=3"}, usage_error("unexpected argument '--nope' found"), 2},
        {{"--dry"}, usage_error("unexpected argument '--dry' found"), 2},
        {{"-x"}, usage_error("unexpected argument '-x' found"), 2},
        {{"-nx"}, usage_error("unexpected argument '-x' found"), 2},
        {{"foo"}, usage_error("unexpected argument 'foo' found"), 2},
        {{"-"}, usage_error("unexpected argument '-' found"), 2},
        {{""}, usage_error("unexpected argument '' found"), 2},
        {{"--", "--dry-run"}, usage_error("unexpected argument '--dry-run' found"), 2},
        {{"--config-dir", "a", "b"}, usage_error("unexpected argument 'b' found"), 2},

        {{"--dry-run", "--dry-run"},
         usage_error("the argument '--dry-run' cannot be used multiple times"),
         2},
        {{"-n", "--dry-run"}, usage_error("the argument '--dry-run' cannot be used multiple times"), 2},
        {{"-nn"}, usage_error("the argument '--dry-run' cannot be used multiple times"), 2},
        {{"--skip-checksum", "-n", "--skip-checksum"},
         usage_error("the argument '--skip-checksum' cannot be used multiple times"),
         2},
        {{"--config-dir", "a", "--config-dir=b"},
         usage_error("the argument '--config-dir <CONFIG_DIR>' cannot be used multiple times"),
         2},
        {{"--target-dir=a", "--target-dir", "a"},
         usage_error("the argument '--target-dir <TARGET_DIR>' cannot be used multiple times"),
         2},

        {{"--config-dir"},
         usage_error("a value is required for '--config-dir <CONFIG_DIR>' but none was supplied"),
         2},
        {{"--target-dir", "--dry-run"},
         usage_error("a value is required for '--target-dir <TARGET_DIR>' but none was supplied"),
         2},

        {{"--dry-run=true"},
         usage_error("unexpected value 'true' for '--dry-run' found; no more were expected"),
         2},
        {{"-n=true"}, usage_error("unexpected value 'true' for '--dry-run' found; no more were expected"), 2},
        {{"--skip-checksum="},
         usage_error("unexpected value '' for '--skip-checksum' found; no more were expected"),
         2},

        {{"--config-dir", "bad\xFF"}, usage_error("invalid UTF-8 was detected"), 2},
        {{"--target-dir=\xC3"}, usage_error("invalid UTF-8 was detected"), 2},
        // Unknown arguments are named with invalid bytes replaced.
        {{"x\xFF"}, usage_error("unexpected argument 'x\xEF\xBF\xBD' found"), 2},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<ArgsExit>(parsed)) << describe(c.args);
        EXPECT_EQ(std::get<ArgsExit>(parsed).text, c.text) << describe(c.args);
        EXPECT_EQ(std::get<ArgsExit>(parsed).status, c.status) << describe(c.args);
    }
}

TEST(Args, ProgramNameComesFromArgvZero) {
    // "./build/qn" is shown as "qn": only the last path part of argv[0] is used.
    const auto help = parse({"--help"}, "./build/qn");
    EXPECT_NE(std::get<ArgsExit>(help).text.find("\nUsage: qn [OPTIONS]\n"), std::string::npos);

    const auto error = parse({"--nope"}, "qn");
    EXPECT_EQ(std::get<ArgsExit>(error).text,
              "error: unexpected argument '--nope' found\n\nUsage: qn [OPTIONS]\n\nFor more information, try "
              "'--help'.\n");

    // The version line names the command, whatever the binary is called.
    EXPECT_EQ(std::get<ArgsExit>(parse({"-V"}, "/tmp/qn")).text, "quarnel 0.1.1\n");

    // Without a usable argv[0] the command's own name is shown.
    const std::vector<const char*> empty;
    // An argv with no elements at all, not even a program name, parses as plain Args.
    EXPECT_TRUE(std::holds_alternative<Args>(parse_args(empty)));
    // An empty argv[0] falls back to the name "quarnel".
    EXPECT_NE(std::get<ArgsExit>(parse({"-h"}, "")).text.find("Usage: quarnel [OPTIONS]"), std::string::npos);
}

TEST(Args, RetriesTakeACountFromZeroToAHundred) {
    struct Case {
        std::vector<std::string> args;
        std::optional<unsigned> retries; // none: the command line is refused
    };
    // Leading zeros are accepted ("007" gives 7), and no --retries leaves the field empty rather
    // than 0.
    const Case cases[] = {
        {{}, std::nullopt},        {{"--retries", "0"}, 0},     {{"--retries=5"}, 5},
        {{"--retries", "007"}, 7}, {{"--retries", "100"}, 100},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << describe(c.args);
        EXPECT_EQ(std::get<Args>(parsed).retries, c.retries) << describe(c.args);
    }

    const std::string expected = "expected a whole number from 0 to 100";
    // Signs, spaces, hex and empty text are refused; "4294967297" is 2^32 + 1, which would read as
    // 1 if cut to 32 bits, so it must be refused as out of range.
    for (const std::string value :
         {"-1", "101", "4294967297", "99999999999999999999", "two", "1.5", " 3", "3 ", "+3", "0x3", ""}) {
        const auto parsed = parse({"--retries=" + value});
        ASSERT_TRUE(std::holds_alternative<ArgsExit>(parsed)) << value;
        EXPECT_EQ(std::get<ArgsExit>(parsed).text,
                  usage_error("invalid value '" + value + "' for '--retries <RETRIES>': " + expected))
            << value;
        EXPECT_EQ(std::get<ArgsExit>(parsed).status, 2) << value;
    }
    // A separate negative number is named as the wrong count it is, not as a missing value.
    const auto negative = parse({"--retries", "-1"});
    // "-1" after --retries is taken as its value, while "-n" is taken as the next option, leaving
    // --retries without one.
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(negative));
    EXPECT_EQ(std::get<ArgsExit>(negative).text,
              usage_error("invalid value '-1' for '--retries <RETRIES>': " + expected));
    const auto option_next = parse({"--retries", "-n"});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(option_next));
    EXPECT_EQ(std::get<ArgsExit>(option_next).text,
              usage_error("a value is required for '--retries <RETRIES>' but none was supplied"));
    // The space and "=" forms count as the same option.
    const auto twice = parse({"--retries", "1", "--retries=2"});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(twice));
    EXPECT_EQ(std::get<ArgsExit>(twice).text,
              usage_error("the argument '--retries <RETRIES>' cannot be used multiple times"));
}

TEST(Args, Jobs) {
    struct Case {
        std::vector<std::string> args;
        const char* environment; // QUARNEL_JOBS, or null when unset
        std::optional<unsigned> jobs;
        std::string error; // without the usage lines, when the jobs are refused
    };
    // Suffix shared by every out-of-range or malformed jobs count, from the command line or from
    // QUARNEL_JOBS.
    const std::string range = ": should be a whole number from 1 to 64";
    // Unset and empty QUARNEL_JOBS both give 1; a command-line value wins even over an unparsable
    // environment value such as "nonsense".
    const Case cases[] = {
        {{}, nullptr, 1u, ""},
        {{}, "", 1u, ""},
        {{}, "8", 8u, ""},
        {{"-j", "4"}, nullptr, 4u, ""},
        {{"-j4"}, nullptr, 4u, ""},
        {{"-nj3"}, nullptr, 3u, ""},
        {{"--jobs", "64"}, nullptr, 64u, ""},
        {{"--jobs=1"}, "12", 1u, ""}, // the command line wins
        {{"-j", "2"}, "nonsense", 2u, ""},
        {{"-j", "0"}, nullptr, {}, "invalid value '0' for '--jobs <JOBS>'" + range},
        {{"-j", "65"}, nullptr, {}, "invalid value '65' for '--jobs <JOBS>'" + range},
        {{"--jobs=1000"}, nullptr, {}, "invalid value '1000' for '--jobs <JOBS>'" + range},
        {{"-j", "+4"}, nullptr, {}, "invalid value '+4' for '--jobs <JOBS>'" + range},
        {{"-j", " 4"}, nullptr, {}, "invalid value ' 4' for '--jobs <JOBS>'" + range},
        {{"--jobs="}, nullptr, {}, "invalid value '' for '--jobs <JOBS>'" + range},
        {{"-j"}, nullptr, {}, "a value is required for '--jobs <JOBS>' but none was supplied"},
        // A negative count is named as the wrong count it is, not as a missing value.
        {{"-j", "-1"}, nullptr, {}, "invalid value '-1' for '--jobs <JOBS>'" + range},
        {{"-j", "-n"}, nullptr, {}, "a value is required for '--jobs <JOBS>' but none was supplied"},
        {{"-j", "2", "-j", "2"}, nullptr, {}, "the argument '--jobs <JOBS>' cannot be used multiple times"},
        {{}, "0", {}, "invalid value '0' for QUARNEL_JOBS" + range},
        {{}, "4x", {}, "invalid value '4x' for QUARNEL_JOBS" + range},
        {{}, "-3", {}, "invalid value '-3' for QUARNEL_JOBS" + range},
        {{}, "99999999999999999999", {}, "invalid value '99999999999999999999' for QUARNEL_JOBS" + range},
    };
    for (const auto& c : cases) {
        const std::string what =
            describe(c.args) + " QUARNEL_JOBS=" + (c.environment ? c.environment : "(unset)");
        const auto parsed = parse(c.args);
        // Starts as a placeholder; both branches overwrite it, so refusals by parse_args and by
        // jobs_for are checked the same way.
        std::variant<unsigned, ArgsExit> jobs = ArgsExit{};
        if (const auto* args = std::get_if<Args>(&parsed)) {
            // A fixed argv[0] makes jobs_for's usage lines name "quarnel", matching usage_error.
            std::vector<const char*> argv = {"quarnel"};
            jobs = jobs_for(*args, c.environment, argv);
        } else {
            jobs = std::get<ArgsExit>(parsed);
        }
        if (c.jobs) {
            ASSERT_TRUE(std::holds_alternative<unsigned>(jobs))
                << what << ": " << std::get<ArgsExit>(jobs).text;
            EXPECT_EQ(std::get<unsigned>(jobs), *c.jobs) << what;
        } else {
            ASSERT_TRUE(std::holds_alternative<ArgsExit>(jobs)) << what;
            EXPECT_EQ(std::get<ArgsExit>(jobs).text, usage_error(c.error)) << what;
            EXPECT_EQ(std::get<ArgsExit>(jobs).status, 2) << what;
        }
    }
}
