// Runs the built binary on single definition files and checks how it stops,
// and which source_urls entry it picks.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "definition/build_triple.hpp"
#include "definition/machine.hpp"
#include "definition/selection.hpp"
#include "support/e2e.hpp"

using namespace quarnel;
using namespace quarnel::test;
namespace fs = std::filesystem;

namespace {

// Runs the binary against the fixture's definition folder; write_definition, run, config_dir and
// home come from EndToEnd.
class ConfigEndToEnd : public EndToEnd {
protected:
    // A dry run over the definition folder once it also holds `files`.
    ProcessResult dry_run_with(const std::vector<std::pair<std::string, std::string>>& files,
                               const Env& env = {}) const {
        // Files are written before the run, and writing a name that already exists replaces that
        // file's content.
        for (const auto& [name, content] : files) {
            write_definition(name, content);
        }
        return run({"--dry-run"}, env);
    }
};

// A direct definition with the given source keys (plain keys or a [source_urls]
// table). Its URLs point at a closed port: dry runs fetch nothing.
std::string direct_with_sources(const std::string& sources) {
    // The sources text goes before "[checksum]", so plain source keys stay top-level keys rather
    // than falling into that table.
    return "action = \"direct\"\ndest = \"tool\"\n" + sources + "\n[checksum]\nvalues = {}\n";
}

} // namespace

TEST_F(ConfigEndToEnd, StopsWithTheMessageAndStatus101) {
    struct Case {
        std::string content;
        std::string stderr_line;
    };
    // The perms case adds its key at the very start so that it stays top-level. Its value "755" is
    // a string where a u32 is needed. The \xe9 byte on its own is not valid UTF-8, so that case
    // fails while reading, before parsing starts.
    const Case cases[] = {
        {"", "quarnel: failed to parse config file: \"missing field `action`\""},
        {"action = \"Direct\"", "quarnel: failed to parse config file: \"unknown variant `Direct`, expected "
                                "one of `direct`, `tar`, `zip`\""},
        {direct_with_sources("source_url = \"x\"").replace(0, 0, "perms = \"755\"\n"),
         R"(quarnel: failed to parse config file: "invalid type: string \"755\", expected u32")"},
        {"caf\xe9 = 1\n",
         R"(quarnel: failed to read config file: Error { kind: InvalidData, message: "stream did not contain valid UTF-8" })"},
        {direct_with_sources(""), "quarnel: neither source_url nor source_urls given"},
        {direct_with_sources("source_urls = {}"),
         "quarnel: 'source_url_map' should contain a choice for current machine"},
        {direct_with_sources("[source_urls]\nplan9-mips = \"http://127.0.0.1:9/tool\""),
         "quarnel: 'source_url_map' should contain a choice for current machine"},
    };
    for (const auto& c : cases) {
        // Each case replaces the only definition.
        const auto result = dry_run_with({{"tool.toml", c.content}});
        // 101 is the status the binary stops with for every configuration error in this table.
        EXPECT_EQ(result.status, 101) << c.content << "\n" << result.err;
        EXPECT_EQ(stop_line(result.err), c.stderr_line) << c.content;
    }
}

TEST_F(ConfigEndToEnd, LogsProcessingBeforeReading) {
    // A non-TOML file is still processed: one log line names it, then the parse error follows.
    const auto result = dry_run_with({{"notes.txt", "These are my definitions.\n"}});
    EXPECT_EQ(result.status, 101);
    const auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    EXPECT_TRUE(lines[0].ends_with("quarnel::config] processing " + (config_dir / "notes.txt").string()))
        << lines[0];
    // The reader's own syntax message, with where it found the problem.
    EXPECT_TRUE(lines[1].starts_with("quarnel: failed to parse config file: \"")) << lines[1];
    EXPECT_NE(lines[1].find("at line 1, column "), std::string::npos) << lines[1];
}

TEST_F(ConfigEndToEnd, UnreadableFileShowsTheSystemError) {
    // A symlink to a file that does not exist makes reading fail with the system's NotFound error.
    fs::create_symlink(home / "nowhere.toml", config_dir / "broken.toml");
    const auto result = dry_run_with({});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(stop_line(result.err),
              "quarnel: failed to read config file: Os { code: 2, kind: NotFound, message: "
              "\"No such file or directory\" }");
}

TEST_F(ConfigEndToEnd, PathThatIsNotUtf8StopsBeforeReading) {
    // The 0xFF byte makes the file name invalid UTF-8, and the message shows it escaped as \xFF.
    const auto result = dry_run_with({{"bad\xff.toml", ""}});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(stop_line(result.err), "quarnel: config file path should be valid UTF-8 text: \"" +
                                         config_dir.string() + "/bad\\xFF.toml\"");
}

TEST_F(ConfigEndToEnd, SourceUrlWithUnknownVariableStops) {
    const auto result =
        dry_run_with({{"tool.toml", direct_with_sources("source_url = \"http://h/{platform}\"")}});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(stop_line(result.err),
              "quarnel: 'source_url' format string should be correct: KeyError(\"Invalid key: platform\")");
}

TEST_F(ConfigEndToEnd, SourceUrlsKeysAreTriedInOrder) {
    const auto machine = definition::current_machine_vars().value();
    const std::string triple(k_build_triple);
    const std::string os_arch = machine.at("os") + "-" + machine.at("arch");
    const std::string os_cpu = machine.at("os") + "-" + machine.at("cpu");

    // Each step drops the key that won the step before.
    std::vector<std::string> keys = {triple, os_arch, os_cpu, "_any_"};
    // Matching priority is the build triple, then os-arch, then os-cpu, then "_any_", with a key
    // that never matches always present. Each of the four passes writes the keys that remain and
    // expects the first of them to be the one that matches.
    while (!keys.empty()) {
        std::string table = "[source_urls]\nzz-not-this-machine = \"http://127.0.0.1:9/other\"\n";
        for (const auto& key : keys) {
            // Keys are quoted so that every character in them is taken literally as part of one
            // key.
            table += "\"" + key + "\" = \"http://127.0.0.1:9/" + key + "/{cpu}\"\n";
        }
        const auto result =
            dry_run_with({{"tool.toml", direct_with_sources(table)}}, {{"QUARNEL_LOG", "debug"}});
        // The value is taken as written: placeholders are left for the installer.
        const std::string expected = "quarnel::config] Matched key '" + keys.front() +
                                     "' from source_urls ('http://127.0.0.1:9/" + keys.front() + "/{cpu}')";
        bool found = false;
        for (const auto& line : lines_of(result.err)) {
            found = found || line.ends_with(expected);
        }
        EXPECT_TRUE(found) << expected << "\n" << result.err;
        // The key is copied before erasing because std::erase takes its value by reference, and
        // the element behind keys.front() would be overwritten while the vector shifts.
        const std::string matched = keys.front();
        std::erase(keys, matched);
    }
}

TEST_F(ConfigEndToEnd, SourceUrlWinsOverSourceUrls) {
    const auto result = dry_run_with(
        {{"tool.toml", direct_with_sources("source_url = \"http://127.0.0.1:9/one\"\nsource_urls = {}")}},
        {{"QUARNEL_LOG", "debug"}});
    // With source_url present, the empty source_urls table is never consulted: there is no error
    // about it and no match is logged.
    EXPECT_EQ(result.err.find("source_url_map"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Matched key"), std::string::npos) << result.err;
}
