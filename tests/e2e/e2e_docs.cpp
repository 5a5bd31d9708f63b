/*
 * Keeps the man page and the shell completions in step with the built binary. The option list is
 * parsed from `--help` and then looked up in the man page source and in the bash, zsh and fish
 * completion scripts. The last test loads the bash completion into a bare bash, drives `_quarnel`
 * with prepared word lists, and compares the sorted replies. All documentation files are read
 * relative to QUARNEL_SOURCE_DIR, not the working directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace quarnel::test;
namespace fs = std::filesystem;

namespace {

// Defined at build time, so the documents are found wherever the tests run from.
const fs::path k_source_dir = QUARNEL_SOURCE_DIR;

struct HelpOption {
    std::string short_form; // "-n", or empty
    std::string long_form;  // "--dry-run"
};

// The options that the built binary's --help lists.
std::vector<HelpOption> options_of_help() {
    // A fresh temporary home keeps user configuration out of the help text.
    TempDir home;
    const ProcessResult help = run_quarnel({"--help"}, home.path());
    EXPECT_EQ(help.status, 0);
    // Matches indented option lines: an optional "-x, " short form, then the long form. For
    // example, "  -n, --dry-run" gives group 1 "-n, " and group 2 "--dry-run".
    const std::regex option_line(R"(^\s+(-[A-Za-z0-9], )?\s*(--[a-z0-9-]+))");
    std::vector<HelpOption> options;
    for (const std::string& line : lines_of(help.out)) {
        std::smatch match;
        if (std::regex_search(line, match, option_line)) {
            const std::string short_part = match[1].str();
            // substr(0, 2) drops the ", " to leave "-n"; options with only a long form keep an
            // empty short form.
            options.push_back({short_part.empty() ? "" : short_part.substr(0, 2), match[2].str()});
        }
    }
    // An empty list would let the callers' loops pass without checking anything, so it counts as a
    // failure.
    EXPECT_GE(options.size(), 1U) << help.out;
    return options;
}

// The text of a top-level section ("# OPTIONS") of the man page source.
std::string man_section(const std::string& name) {
    const std::string page = read_file(k_source_dir / "docs/quarnel.1.scd");
    // The surrounding newline and the single "# " match only a whole top-level heading line, not
    // "## OPTIONS" or a longer name.
    const std::string heading = "\n# " + name + "\n";
    const auto start = page.find(heading);
    if (start == std::string::npos) {
        ADD_FAILURE() << "no section " << name << " in the man page";
        return {};
    }
    // The section runs to the next top-level heading or to the end of the page, and its text
    // includes its own heading.
    const auto end = page.find("\n# ", start + heading.size());
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Runs `script` in bash with the bash completion loaded and a scratch folder
// as the working directory; returns standard output.
std::string in_bash(const fs::path& cwd, const std::string& script) {
    const std::string preamble =
        ". '" + (k_source_dir / "completions/quarnel.bash").string() +
        "'\n"
        // Calls the function the way `complete -F` does for the given words,
        // the last one being completed; prints one reply per line.
        "complete_words() {\n"
        "  COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=()\n"
        "  _quarnel quarnel \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
        "  printf '%s\\n' \"${COMPREPLY[@]}\"\n"
        "}\n";
    ProcessOptions options;
    // A minimal PATH and HOME pointing at the scratch folder, together with --norc and
    // --noprofile, keep the user's shell setup out.
    options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", cwd.string()}};
    options.cwd = cwd;
    const ProcessResult result =
        run_process("/bin/bash", {"--norc", "--noprofile", "-c", preamble + script}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    // Any output on standard error, even a warning from the completion, fails the calling test.
    EXPECT_EQ(result.err, "");
    return result.out;
}

} // namespace

// The man page and --help cannot drift apart: every option of one is in the other.
TEST(Documentation, ManPageOptionsMatchHelp) {
    const std::string section = man_section("OPTIONS");
    const std::string synopsis = man_section("SYNOPSIS");
    std::set<std::string> from_help;
    for (const HelpOption& option : options_of_help()) {
        from_help.insert(option.long_form);
        // Options are searched in the man source's bold markup, as *--dry-run*.
        EXPECT_NE(section.find("*" + option.long_form + "*"), std::string::npos)
            << option.long_form << " is not described under OPTIONS";
        EXPECT_NE(synopsis.find("*" + option.long_form + "*"), std::string::npos)
            << option.long_form << " is not in the SYNOPSIS";
        if (!option.short_form.empty()) {
            // A short form must sit directly before its long form, as "*-n*, *--dry-run*".
            EXPECT_NE(section.find("*" + option.short_form + "*, *" + option.long_form + "*"),
                      std::string::npos)
                << option.short_form << " is not described with " << option.long_form;
        }
    }
    // And nothing is documented that the program does not accept.
    const std::regex documented(R"((?:^|\n)(?:\*-[A-Za-z0-9]\*, )?\*(--[a-z0-9-]+)\*)");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), documented);
         it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(from_help.contains((*it)[1].str()))
            << (*it)[1].str() << " is documented but not in --help";
    }
}

// Each shell's completion offers every option of --help.
TEST(Documentation, CompletionsOfferEveryOption) {
    const std::string bash = read_file(k_source_dir / "completions/quarnel.bash");
    const std::string zsh = read_file(k_source_dir / "completions/_quarnel");
    const std::string fish = read_file(k_source_dir / "completions/quarnel.fish");
    for (const HelpOption& option : options_of_help()) {
        const std::string long_name = option.long_form.substr(2);
        // A leading space keeps a long option from being found inside a longer one.
        EXPECT_NE(bash.find(" " + option.long_form), std::string::npos) << "bash: " << option.long_form;
        // "--skip-checksum[...]", "{-n,--dry-run}'[...]", "--config-dir=[...]"
        EXPECT_TRUE(std::regex_search(zsh, std::regex(option.long_form + "[\\[=}]")))
            << "zsh: " << option.long_form;
        // fish declares each option as -l name followed by a space, with -s and the letter right
        // before it for short forms.
        EXPECT_NE(fish.find("-l " + long_name + " "), std::string::npos) << "fish: " << option.long_form;
        if (!option.short_form.empty()) {
            EXPECT_NE(bash.find(" " + option.short_form + " "), std::string::npos)
                << "bash: " << option.short_form;
            // zsh groups paired forms in braces, so "{-n," must appear.
            EXPECT_NE(zsh.find("{" + option.short_form + ","), std::string::npos)
                << "zsh: " << option.short_form;
            EXPECT_NE(fish.find("-s " + option.short_form.substr(1) + " -l " + long_name + " "),
                      std::string::npos)
                << "fish: " << option.short_form;
        }
    }
}

TEST(Documentation, BashCompletesOptionsAndDirectories) {
    TempDir scratch;
    // A name with a blank checks that replies are kept whole; "mine" and "my bin" share the prefix
    // m, while "other" does not.
    fs::create_directories(scratch / "my bin");
    fs::create_directories(scratch / "mine");
    fs::create_directories(scratch / "other");
    // A plain file: the cases with an empty word expect only directories, so it must never be
    // offered.
    write_file(scratch / "manifest", "a file, never offered for a directory option");

    struct Case {
        const char* words; // bash words, the last one being completed
        const char* replies;
    };
    // The words pass through bash word splitting: '' becomes an empty last word, and "=" stands
    // alone as bash splits it out of --target-dir=m.
    const Case cases[] = {
        {"quarnel --con", "--config-dir\n"},
        {"quarnel --", "--skip-checksum\n--dry-run\n--status\n--json\n--prune\n--verify\n--config-dir\n--"
                       "target-dir\n--retries\n--jobs\n--help\n--version\n"},
        // Options already given are not offered again, nor their other form.
        {"quarnel -n --config-dir d --", "--skip-checksum\n--status\n--json\n--prune\n--verify\n--target-"
                                         "dir\n--retries\n--jobs\n--help\n--version\n"},
        {"quarnel -n --config-dir d --status --",
         "--skip-checksum\n--json\n--prune\n--verify\n--target-dir\n--retries\n--jobs\n--help\n--version\n"},
        {"quarnel --dry-run --retries 1 -", "--skip-checksum\n--status\n--json\n--prune\n--verify\n--config-"
                                            "dir\n--target-dir\n--jobs\n-j\n--help\n-h\n--version\n-V\n"},
        {"quarnel --dry-run -", "--skip-checksum\n--status\n--json\n--prune\n--verify\n--config-dir\n--"
                                "target-dir\n--retries\n--jobs\n-j\n--help\n-h\n--version\n-V\n"},
        {"quarnel -j4 --", "--skip-checksum\n--dry-run\n--status\n--json\n--prune\n--verify\n--config-dir\n--"
                           "target-dir\n--retries\n--help\n--version\n"},
        // Counts: neither options nor file names.
        {"quarnel --retries ''", ""},
        {"quarnel --retries = m", ""},
        {"quarnel --jobs ''", ""},
        // Directories only, names with blanks kept whole.
        {"quarnel --target-dir m", "mine\nmy bin\n"},
        {"quarnel -n --config-dir ''", "mine\nmy bin\nother\n"},
        // "--target-dir=m": bash splits the "=" off into a word of its own.
        {"quarnel --target-dir = m", "mine\nmy bin\n"},
        {"quarnel --config-dir =", "mine\nmy bin\nother\n"},
        {"quarnel --target-dir nothing-here", ""},
    };
    std::string script;
    for (const Case& c : cases) {
        // Each case's replies are sorted under LC_ALL=C and followed by a "--" line, so the output
        // splits into one block per case.
        script += std::string("complete_words ") + c.words + " | LC_ALL=C sort; echo --\n";
    }
    const std::string out = in_bash(scratch.path(), script);
    // Starts with one empty block, and each "--" opens another, so the 15 cases give 16 blocks
    // with the last one empty.
    std::vector<std::string> answers(1);
    for (const std::string& line : lines_of(out)) {
        if (line == "--") {
            answers.emplace_back();
        } else if (!line.empty()) {
            answers.back() += line + "\n";
        }
    }
    ASSERT_EQ(answers.size(), std::size(cases) + 1) << out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string expected = cases[i].replies;
        // Sorted as the script sorts them.
        std::vector<std::string> lines = lines_of(expected);
        // std::sort orders strings by byte as LC_ALL=C sort does, so the expected replies can be
        // written in any order.
        std::sort(lines.begin(), lines.end());
        expected.clear();
        for (const std::string& line : lines) {
            expected += line + "\n";
        }
        EXPECT_EQ(answers[i], expected) << cases[i].words;
    }
}
