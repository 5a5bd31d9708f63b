/*
 * Exercises the binary's front end and logging without any network. It covers help and version
 * output, argument errors, and how the definition and target directories are chosen from options
 * and environment variables. It also checks how entries of the definition folder are handled and
 * how the log filter and colour settings shape standard error. Most runs go through the EndToEnd
 * fixture's helpers in a home with empty definition and target folders; run_with and run_exactly
 * pass an exact argument list or environment instead. Records are compared without their time
 * stamps, and sorted where their order comes from directory listing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/expected_help.hpp"

using namespace quarnel::test;
namespace fs = std::filesystem;

namespace {

// The whole of standard error, with status 1, when the definition folder does not exist.
const std::string k_not_found =
    "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n";
// The same when the path is a regular file or passes through one.
const std::string k_not_a_directory =
    "Error: Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }\n";

// The binary with exactly `args` in exactly `env`, from `cwd` when given: for
// runs that drop variables of the standard environment or start elsewhere.
ProcessResult run_with(const std::vector<std::string>& args, const Env& env,
                       std::optional<fs::path> cwd = std::nullopt) {
    // Nothing is merged into env, so any variable missing from it is unset for the child.
    ProcessOptions options;
    options.env = env;
    options.cwd = std::move(cwd);
    return run_process(quarnel_binary(), args, options);
}

// The lines of standard error without time stamps, sorted: the listing order
// is the file system's.
std::vector<std::string> sorted_records(const std::string& err) {
    auto lines = records(err);
    std::ranges::sort(lines);
    return lines;
}

bool is_record_line(const std::string& line) {
    // A record line: a UTC time stamp, a level padded to five characters (e.g. "WARN "), a target
    // without spaces, then "] " and the text.
    static const std::regex layout(
        R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) \S+\] .*$)");
    return std::regex_match(line, layout);
}

std::string passwd_home() {
    const passwd* entry = ::getpwuid(::getuid());
    // Empty when the account has no passwd entry or no home in it; the caller then skips.
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// A home with an empty definition folder and an empty target folder.
class Driver : public EndToEnd {};

} // namespace

TEST_F(Driver, HelpAndVersionGoToStandardOutput) {
    // Both spellings must print the same help text and nothing on standard error.
    for (const std::string flag : {"--help", "-h"}) {
        const auto result = run_exactly({flag});
        EXPECT_EQ(result.status, 0) << flag;
        EXPECT_EQ(result.out, k_help) << flag;
        EXPECT_EQ(result.err, "") << flag;
    }
    for (const std::string flag : {"--version", "-V"}) {
        // The version flag wins even with --dry-run before it and the unknown --nope after it:
        // status 0 and only the version line.
        const auto result = run_exactly({"--dry-run", flag, "--nope"});
        EXPECT_EQ(result.status, 0) << flag;
        EXPECT_EQ(result.out, "quarnel 0.1.1\n") << flag;
        EXPECT_EQ(result.err, "") << flag;
    }
}

TEST_F(Driver, CommandLineErrorsGoToStandardError) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case must end with status 2, an empty standard output and the usage footer. The cases
    // cover an unknown option, a positional word, a word after "--", a flag repeated in either
    // form, a missing value, a value on a flag and a non-UTF-8 byte.
    const Case cases[] = {
        {{"--nope"}, "unexpected argument '--nope' found"},
        {{"foo"}, "unexpected argument 'foo' found"},
        {{"--", "-n"}, "unexpected argument '-n' found"},
        {{"-n", "--dry-run"}, "the argument '--dry-run' cannot be used multiple times"},
        {{"--target-dir", "a", "--target-dir", "b"},
         "the argument '--target-dir <TARGET_DIR>' cannot be used multiple times"},
        {{"--config-dir"}, "a value is required for '--config-dir <CONFIG_DIR>' but none was supplied"},
        {{"--dry-run=true"}, "unexpected value 'true' for '--dry-run' found; no more were expected"},
        {{"--config-dir", "defs\xFF"}, "invalid UTF-8 was detected"},
    };
    for (const auto& c : cases) {
        // Errors win before anything is looked at: the directories here do not exist.
        const auto result = run_quarnel(c.args, home / "missing", {{"QUARNEL_LOG", "trace"}});
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_EQ(result.out, "") << c.message;
        EXPECT_EQ(result.err, "error: " + c.message +
                                  "\n\nUsage: quarnel [OPTIONS]\n\nFor more information, try '--help'.\n")
            << c.message;
    }
}

TEST_F(Driver, EmptyDefinitionDirectoryIsSilent) {
    const auto result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");

    // Option-like variables in the environment change nothing.
    const auto with_env = run({}, {{"DRY_RUN", "true"},
                                   {"SKIP_CHECKSUM", "1"},
                                   {"CONFIG_DIR", "/nonexistent"},
                                   {"TARGET_DIR", "/nonexistent"}});
    EXPECT_EQ(with_env.status, 0);
    EXPECT_EQ(with_env.err, "");
}

TEST_F(Driver, UnlistableDefinitionDirectoryEndsWithStatusOne) {
    write_file(home / "file", "not a directory\n");
    struct Case {
        fs::path config_dir;
        std::string expected;
    };
    // Listing fails with status 1 and only the error text; a path below a file reports
    // not-a-directory, not not-found.
    const Case cases[] = {
        {home / "missing", k_not_found},
        {home / "file", k_not_a_directory},
        {home / "file" / "below", k_not_a_directory},
    };
    for (const auto& c : cases) {
        const auto result = run_exactly({"--config-dir", c.config_dir.string(), "--target-dir", "bin"});
        EXPECT_EQ(result.status, 1) << c.config_dir;
        EXPECT_EQ(result.out, "") << c.config_dir;
        EXPECT_EQ(result.err, c.expected) << c.config_dir;
    }

    // The default definition directory, <config>/binaries, does not exist in a fresh home.
    const auto by_default = run_exactly({"--target-dir", "bin"});
    EXPECT_EQ(by_default.status, 1);
    EXPECT_EQ(by_default.err, k_not_found);
}

TEST_F(Driver, DirectoriesAreSkippedAndEverythingElseProcessed) {
    fs::create_directories(config_dir / "sub");
    write_file(config_dir / "sub" / "inner.toml", "");
    fs::create_directories(home / "elsewhere");
    // A symlink to a directory counts as a directory and is skipped too.
    fs::create_directory_symlink(home / "elsewhere", config_dir / "linked");
    const std::string d = config_dir.string();

    const auto skipped = run();
    EXPECT_EQ(skipped.status, 0);
    // Kept sorted, because the order in which the two are listed is the file system's.
    const std::vector<std::string> expected{
        "WARN  quarnel] " + d + "/linked is a directory, skipping",
        "WARN  quarnel] " + d + "/sub is a directory, skipping",
    };
    EXPECT_EQ(sorted_records(skipped.err), expected);
    for (const auto& line : lines_of(skipped.err)) {
        EXPECT_TRUE(is_record_line(line)) << line;
    }

    // Everything else is handed to definition processing. None of these is a
    // usable definition and the first stop ends the run, so one at a time.
    const std::vector<std::pair<std::string, std::string>> entries{
        {".hidden", "quarnel: failed to parse config file: \"missing field `action`\""},
        {"tool.toml", "quarnel: failed to parse config file: \"missing field `action`\""},
        {"broken",
         "quarnel: failed to read config file: Os { code: 2, kind: NotFound, message: \"No such file "
         "or directory\" }"},
    };
    // Each entry is created, run and removed in turn, so every run holds exactly one file. A
    // dangling symlink is not a directory, so it is processed and fails when read.
    for (const auto& [name, stop_line] : entries) {
        if (name == "broken") {
            fs::create_symlink(home / "nowhere", config_dir / name);
        } else {
            write_file(config_dir / name, "");
        }
        const auto result = run();
        // A stop ends with status 101 and a last line without the record layout.
        EXPECT_EQ(result.status, 101) << name;
        auto lines = lines_of(result.err);
        ASSERT_FALSE(lines.empty()) << name;
        EXPECT_EQ(lines.back(), stop_line) << name;
        lines.pop_back();
        // Every line before the stop must be a skip warning for sub or linked, or the single
        // processing record for this entry.
        int processed = 0;
        for (const auto& line : lines) {
            EXPECT_TRUE(is_record_line(line)) << line;
            const std::string record = without_timestamp(line);
            if (record.starts_with("INFO  quarnel::config] processing ")) {
                EXPECT_EQ(record, "INFO  quarnel::config] processing " + d + "/" + name);
                ++processed;
            } else {
                EXPECT_TRUE(std::ranges::find(expected, record) != expected.end()) << record;
            }
        }
        EXPECT_EQ(processed, 1) << name;
        // Removed so the next entry runs alone.
        fs::remove(config_dir / name);
    }
}

TEST_F(Driver, RelativeConfigDirGivesRelativePaths) {
    fs::create_directories(config_dir / "sub");
    // Debug level adds the two records that show both directories as they were given.
    Env env = environment({{"QUARNEL_LOG", "debug"}});
    const std::vector<std::string> args{"--config-dir", "definitions", "--target-dir", "bin"};

    // Started from home, so "definitions" and "bin" resolve there; this relies on config_dir being
    // home/definitions. The records keep the relative form.
    const auto skipped = run_with(args, env, home.path());
    EXPECT_EQ(skipped.status, 0);
    auto lines = lines_of(skipped.err);
    ASSERT_EQ(lines.size(), 3u) << skipped.err;
    EXPECT_EQ(without_timestamp(lines[0]), "DEBUG quarnel] config directory: \"definitions\"");
    EXPECT_EQ(without_timestamp(lines[1]), "DEBUG quarnel] target directory: \"bin\"");
    EXPECT_EQ(without_timestamp(lines[2]), "WARN  quarnel] definitions/sub is a directory, skipping");

    // A file is processed under its relative path (alone: its stop ends the run).
    fs::remove(config_dir / "sub");
    write_file(config_dir / "x", "");
    // Four lines: the two debug records, the processing record, then the stop line.
    const auto processed = run_with(args, env, home.path());
    EXPECT_EQ(processed.status, 101);
    lines = lines_of(processed.err);
    ASSERT_EQ(lines.size(), 4u) << processed.err;
    EXPECT_EQ(without_timestamp(lines[2]), "INFO  quarnel::config] processing definitions/x");
    EXPECT_EQ(lines[3], "quarnel: failed to parse config file: \"missing field `action`\"");
}

TEST_F(Driver, DebugFilterShowsDirectoriesFirst) {
    fs::create_directories(config_dir / "sub");
    const auto result = run({}, {{"QUARNEL_LOG", "debug"}});
    EXPECT_EQ(result.status, 0);
    const auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 3u) << result.err;
    EXPECT_TRUE(is_record_line(lines[0])) << lines[0];
    EXPECT_EQ(without_timestamp(lines[0]),
              "DEBUG quarnel] config directory: \"" + config_dir.string() + "\"");
    EXPECT_EQ(without_timestamp(lines[1]),
              "DEBUG quarnel] target directory: \"" + target_dir.string() + "\"");
    EXPECT_EQ(without_timestamp(lines[2]),
              "WARN  quarnel] " + (config_dir / "sub").string() + " is a directory, skipping");
}

// Without --target-dir the executables directory is the target.
TEST_F(Driver, DefaultTargetIsTheExecutablesDirectory) {
    const std::vector<std::string> args{"--config-dir", config_dir.string()};
    // The second line of standard error is the target directory record; with fewer lines the whole
    // output is returned, so a failure shows it.
    const auto target_line = [](const ProcessResult& result) {
        const auto lines = lines_of(result.err);
        return lines.size() >= 2 ? without_timestamp(lines[1]) : result.err;
    };
    Env env = environment({{"QUARNEL_LOG", "debug"}});
    // An absolute XDG_BIN_HOME is used as it is.
    env["XDG_BIN_HOME"] = "/opt/xdg-bin";
    auto result = run_with(args, env);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(target_line(result), "DEBUG quarnel] target directory: \"/opt/xdg-bin\"");

    // A relative XDG_BIN_HOME is ignored, as is an unset one.
    for (const auto* bin_home : {"relative/bin", ""}) {
        // Both a relative and an empty value fall back to home/.local/bin.
        env["XDG_BIN_HOME"] = bin_home;
        result = run_with(args, env);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(target_line(result),
                  "DEBUG quarnel] target directory: \"" + (home / ".local/bin").string() + "\"");
    }
    // A variable that is not set at all gives the same fallback.
    env.erase("XDG_BIN_HOME");
    result = run_with(args, env);
    EXPECT_EQ(target_line(result),
              "DEBUG quarnel] target directory: \"" + (home / ".local/bin").string() + "\"");

    // An empty HOME falls back to the account's home directory.
    const std::string account_home = passwd_home();
    if (account_home.empty()) {
        // Skips rather than fails when there is no account home to compare with.
        GTEST_SKIP() << "no home directory in the passwd entry";
    }
    // HOME is present but empty, and the XDG config and cache variables are removed, so the target
    // must come from the passwd entry.
    env["HOME"] = "";
    env.erase("XDG_CONFIG_HOME");
    env.erase("XDG_CACHE_HOME");
    result = run_with(args, env);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(target_line(result), "DEBUG quarnel] target directory: \"" +
                                       (fs::path(account_home) / ".local/bin").string() + "\"");
}

TEST_F(Driver, DefaultConfigDirIsBinariesInTheConfigDirectory) {
    // Expected at home/.config/binaries under the fixture's environment.
    const fs::path binaries = home / ".config" / "binaries";
    fs::create_directories(binaries / "sub");
    // Only the target is given, so the definition folder comes from the default.
    const auto result = run_exactly({"--target-dir", "bin"}, {{"QUARNEL_LOG", "debug"}});
    EXPECT_EQ(result.status, 0);
    const auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 3u) << result.err;
    EXPECT_EQ(without_timestamp(lines[0]), "DEBUG quarnel] config directory: \"" + binaries.string() + "\"");
    EXPECT_EQ(without_timestamp(lines[2]),
              "WARN  quarnel] " + (binaries / "sub").string() + " is a directory, skipping");
}

TEST_F(Driver, FilterVariableSelectsRecords) {
    // Two definition directories, because a definition file that is not usable
    // ends the run: one holding only a directory, one holding only a file.
    fs::create_directories(config_dir / "sub");
    const fs::path file_defs = home / "file-defs";
    fs::create_directories(file_defs);
    write_file(file_defs / "a.toml", "");
    const std::vector<std::string> file_args{"--config-dir", file_defs.string(), "--target-dir",
                                             target_dir.string()};
    const std::string d = config_dir.string();
    const std::string processing_a = "INFO  quarnel::config] processing " + file_defs.string() + "/a.toml";
    const std::string skipping_sub = "WARN  quarnel] " + d + "/sub is a directory, skipping";
    struct Case {
        std::string filter_text;
        std::vector<std::string> for_directory; // sorted, without time stamps
        std::vector<std::string> for_file;      // the same, before the stop line
    };
    // For example, "warn,quarnel::config" keeps the warning and enables the config target's
    // processing record, while "info/a.toml" keeps only records whose text matches a.toml.
    // "quarnel=loud,error" drops the bad directive with a warning and keeps error, which hides
    // both records. "debug/a/b" is rejected whole, so the default records come back.
    const Case cases[] = {
        {"off", {}, {}},
        {"quarnel::config=off", {skipping_sub}, {}},
        {"warn,quarnel::config", {skipping_sub}, {processing_a}},
        {"info/a.toml", {}, {processing_a}},
        {"quarnel=loud,error",
         {"warning: invalid logging spec 'loud', ignoring it"},
         {"warning: invalid logging spec 'loud', ignoring it"}},
        {"debug/a/b",
         {skipping_sub, "warning: invalid logging spec 'debug/a/b' (too many '/'s), ignoring it"},
         {processing_a, "warning: invalid logging spec 'debug/a/b' (too many '/'s), ignoring it"}},
    };
    for (const auto& c : cases) {
        const auto directory = run({}, {{"QUARNEL_LOG", c.filter_text}});
        EXPECT_EQ(directory.status, 0) << c.filter_text;
        EXPECT_EQ(sorted_records(directory.err), c.for_directory) << c.filter_text;

        // The file run always stops with status 101; its stop line is checked, then removed before
        // the remaining records are compared.
        const auto file = run_exactly(file_args, {{"QUARNEL_LOG", c.filter_text}});
        EXPECT_EQ(file.status, 101) << c.filter_text;
        auto before_stop = records(file.err);
        ASSERT_FALSE(before_stop.empty()) << c.filter_text;
        EXPECT_EQ(before_stop.back(), "quarnel: failed to parse config file: \"missing field `action`\"")
            << c.filter_text;
        before_stop.pop_back();
        std::ranges::sort(before_stop);
        EXPECT_EQ(before_stop, c.for_file) << c.filter_text;
    }
    // The warning comes before any record.
    const auto result = run({}, {{"QUARNEL_LOG", "a=b=c"}});
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(lines_of(result.err)[0], "warning: invalid logging spec 'a=b=c', ignoring it");
}

TEST_F(Driver, ColourFollowsStyleAndEnvironment) {
    fs::create_directories(config_dir / "sub");
    // The escape sequences expected around the opening bracket and around the WARN level when
    // colour is on.
    const std::string coloured_prefix = "\x1b[90m[\x1b[0m";
    const std::string coloured_level = "\x1b[33mWARN \x1b[0m quarnel\x1b[90m]\x1b[0m " + config_dir.string() +
                                       "/sub is a directory, skipping\n";
    struct Case {
        Env env;
        bool coloured;
    };
    // Standard error is a pipe here, so colour comes only when forced. QUARNEL_LOG_STYLE=always
    // overrides NO_COLOR, and never overrides CLICOLOR_FORCE. NO_COLOR overrides CLICOLOR_FORCE,
    // and an unrecognised style value leaves CLICOLOR_FORCE in effect.
    const Case cases[] = {
        {{}, false},
        {{{"TERM", "xterm-256color"}, {"CI", "1"}}, false}, // not a terminal
        {{{"CLICOLOR_FORCE", "1"}}, true},
        {{{"QUARNEL_LOG_STYLE", "always"}}, true},
        {{{"QUARNEL_LOG_STYLE", "always"}, {"NO_COLOR", "1"}}, true},
        {{{"QUARNEL_LOG_STYLE", "never"}, {"CLICOLOR_FORCE", "1"}}, false},
        {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
        {{{"CLICOLOR_FORCE", "1"}, {"QUARNEL_LOG_STYLE", "sometimes"}}, true},
    };
    for (const auto& c : cases) {
        const auto result = run({}, c.env);
        EXPECT_EQ(result.status, 0);
        const auto lines = lines_of(result.err);
        ASSERT_EQ(lines.size(), 1u) << result.err;
        if (c.coloured) {
            EXPECT_TRUE(result.err.starts_with(coloured_prefix)) << result.err;
            EXPECT_TRUE(result.err.ends_with(coloured_level)) << result.err;
        } else {
            // Uncoloured output must also keep the plain record layout.
            EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
            EXPECT_TRUE(is_record_line(lines[0])) << lines[0];
        }
    }
}

TEST_F(Driver, ColourOnATerminal) {
    fs::create_directories(config_dir / "sub");
    struct Case {
        Env extra;
        bool coloured;
    };
    // On a terminal, TERM=xterm gives colour and TERM=dumb does not, unless CI is set, even to an
    // empty value. No TERM means no colour unless CLICOLOR is set. CLICOLOR=0, NO_COLOR and style
    // never each switch colour off.
    const Case cases[] = {
        {{{"TERM", "xterm"}}, true},
        {{{"TERM", "dumb"}}, false},
        {{{"TERM", "dumb"}, {"CI", ""}}, true},
        {{}, false},
        {{{"CLICOLOR", "1"}}, true},
        {{{"TERM", "xterm"}, {"CLICOLOR", "0"}}, false},
        {{{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
        {{{"TERM", "xterm"}, {"QUARNEL_LOG_STYLE", "never"}}, false},
    };
    for (const auto& c : cases) {
        const std::string output = run_on_terminal(arguments(), environment(c.extra));
        // The record must appear either way; only the presence of an escape byte decides the
        // colour check.
        EXPECT_NE(output.find("/sub is a directory, skipping"), std::string::npos) << output;
        EXPECT_EQ(output.find('\x1b') != std::string::npos, c.coloured) << output;
    }
}
