/*
 * Checks each TOML recipe in docs/recipes.md against a matching case below by installing it with
 * the built binary. recipes_from_docs collects the blocks in document order, and the test pairs
 * them by index with recipe_cases, so both lists must keep the same order. For each recipe,
 * body_of builds the files the case publishes, with machine variables filled by filled, and a
 * fresh loopback server serves them. adapted then points the recipe at that server and swaps in
 * real checksums. Two runs must then install exactly the expected files with one download in
 * total.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "definition/machine.hpp"
#include "definition/reader.hpp"
#include "definition/template.hpp"
#include "support/archive_builder.hpp"
#include "support/e2e.hpp"
#include "support/fixtures.hpp"

using namespace quarnel;
using namespace quarnel::test;
namespace fs = std::filesystem;

namespace {

// The host the recipes are written for; the test serves them from loopback.
const std::string k_documented_host = "https://example.org";

struct Recipe {
    // The whole heading line, "## " included, that was last seen before the block; empty if the
    // block comes before any heading.
    std::string heading; // "## 1. One bare program per platform"
    std::string toml;
};

// Every ```toml block of docs/recipes.md with the heading it stands under.
std::vector<Recipe> recipes_from_docs() {
    // Read from the source tree, so the test always checks the docs as they are checked in.
    const std::string text = read_file(fs::path(QUARNEL_SOURCE_DIR) / "docs/recipes.md");
    std::vector<Recipe> recipes;
    std::string heading;
    std::string block;
    bool in_block = false;
    // Lines are compared exactly, so a fence with trailing blanks neither opens nor closes a
    // block.
    for (const std::string& line : lines_of(text)) {
        if (in_block) {
            // The in-block branch is tried first, so a "## " line inside a toml block is kept as
            // TOML and never taken as a heading.
            if (line == "```") {
                recipes.push_back({heading, block});
                in_block = false;
            } else {
                // Each line gets its newline back, so the block text ends with "\n" as a file
                // would.
                block += line + "\n";
            }
        } else if (line.starts_with("## ")) {
            heading = line;
        } else if (line == "```toml") {
            in_block = true;
            // Cleared on opening, so a block never carries text from the one before it.
            block.clear();
        }
    }
    // Non-fatal because the function must still return; a block still open at the end of the file
    // is dropped.
    EXPECT_FALSE(in_block) << "unterminated block in docs/recipes.md";
    return recipes;
}

// Fills the machine variables of this host into `text`. On failure it records a non-fatal failure
// and returns the text unchanged, so the test goes on and fails later with a clearer message.
std::string filled(const std::string& text) {
    const auto vars = definition::current_machine_vars();
    EXPECT_TRUE(vars.has_value());
    auto result = definition::fill_template(text, *vars);
    EXPECT_TRUE(result.has_value()) << text;
    return result.value_or(text);
}

// A file the test publishes: its URL path and tar entries (or, for a bare
// program, its bytes) may name machine variables, as a release's names do.
struct Published {
    // May hold placeholders such as {os}; it is filled before serving, so the server answers at
    // the URL the binary resolves on this machine.
    std::string path;
    std::vector<TarEntry> entries; // empty: `program` is the download itself
    // Used only when `entries` is empty; it is served verbatim, with no filling.
    std::string program;
};

// Makes the bytes the server sends for one published file. Member paths are filled so that archive
// names match the filled URL, e.g. "tool-2.3.1-{arch}-unknown-linux-musl/tool" becomes the
// directory for this machine's arch. The compression is picked from the suffix of the unfilled URL
// path.
std::string body_of(const Published& published) {
    if (published.entries.empty()) {
        return published.program;
    }
    // Copied because `published` is const and its entries are filled in place.
    std::vector<TarEntry> entries = published.entries;
    for (TarEntry& entry : entries) {
        entry.path = filled(entry.path);
    }
    const std::string tar = build_tar(entries);
    if (published.path.ends_with(".gz")) {
        return gzip_compress(tar);
    }
    if (published.path.ends_with(".xz")) {
        return xz_compress(tar);
    }
    if (published.path.ends_with(".bz2")) {
        return bzip2_compress(tar);
    }
    // An unknown suffix fails the test but still serves the plain tar, so the run can report what
    // it does with it.
    ADD_FAILURE() << "no compression for " << published.path;
    return tar;
}

struct Installed {
    // Path relative to the target folder, e.g. "tool" or "lib/helper".
    std::string dest;
    std::string content;
    // Compared with only the permission bits of the installed file, e.g. 0755.
    mode_t mode;
};

struct RecipeCase {
    // Matched with starts_with, so the rest of the heading may change without touching this table.
    std::string heading_prefix; // "## 1."
    std::vector<Published> published;
    std::vector<Installed> installed; // exactly what the target folder holds afterwards
};

// Each program has distinct content, so every expected file has its own SHA-256 for adapted to
// substitute.
const std::string k_tool = "#!/bin/sh\necho tool 2.3.1\n";
const std::string k_tk = "#!/bin/sh\necho tk\n";
const std::string k_tkd = "#!/bin/sh\necho tkd\n";
const std::string k_tool5 = "#!/bin/sh\necho tool 5.0\n";

// Built once and kept for the whole run; entry i describes the i-th toml block of the docs. Case 2
// and case 3 publish README, LICENSE and share files that must not be installed. Case 4 publishes
// three URLs of which the run may fetch only one.
const std::vector<RecipeCase>& recipe_cases() {
    static const std::vector<RecipeCase> cases = {
        {"## 1.", {{"/tool/releases/download/v2.3.1/tool-{os}-{cpu}", {}, k_tool}}, {{"tool", k_tool, 0755}}},
        {"## 2.",
         {{"/tool/releases/download/v2.3.1/tool-2.3.1-{arch}-unknown-linux-musl.tar.gz",
           {directory_entry("tool-2.3.1-{arch}-unknown-linux-musl/"),
            file_entry("tool-2.3.1-{arch}-unknown-linux-musl/tool", k_tool, 0755),
            file_entry("tool-2.3.1-{arch}-unknown-linux-musl/README.md", "# tool\n"),
            file_entry("tool-2.3.1-{arch}-unknown-linux-musl/LICENSE", "licence text\n")},
           ""}},
         {{"tool", k_tool, 0755}}},
        {"## 3.",
         {{"/toolkit/1.0.0/toolkit-1.0.0-{os}-{cpu}.tar.xz",
           {directory_entry("toolkit-1.0.0/"), directory_entry("toolkit-1.0.0/bin/"),
            file_entry("toolkit-1.0.0/bin/tk", k_tk, 0755), file_entry("toolkit-1.0.0/bin/tkd", k_tkd, 0755),
            file_entry("toolkit-1.0.0/share/tk.bash", "complete -F _tk tk\n"),
            file_entry("toolkit-1.0.0/README", "toolkit\n")},
           ""}},
         {{"tk", k_tk, 0755}, {"tkd", k_tkd, 0755}}},
        // Every machine's URL serves an archive of the same layout: the run
        // must fetch exactly one of them and find its checksum.
        {"## 4.",
         {{"/dl/tool-5.0-linux-x64.tar.gz", {file_entry("tool-5.0/tool", k_tool5, 0755)}, ""},
          {"/dl/tool-5.0-linux-arm64.tar.gz", {file_entry("tool-5.0/tool", k_tool5, 0755)}, ""},
          {"/dl/tool-5.0-portable.tar.bz2", {file_entry("tool-5.0/tool", k_tool5, 0755)}, ""}},
         {{"tool", k_tool5, 0755}}},
    };
    // A reference to the static, so repeated calls in the test loop build nothing again.
    return cases;
}

// The recipe as a user would adapt it: served from `base_url`, and with each
// documented checksum replaced by the checksum of the content that its member
// (or direct download) installs here.
std::string adapted(const Recipe& recipe, const std::string& base_url,
                    const std::vector<Installed>& installed) {
    // Works on a copy; the recipe's own text stays as the docs have it.
    std::string text = recipe.toml;
    // Searching again from past the inserted URL keeps a base URL that itself contains the
    // documented host from being rewritten again. Example: a hit at 10 with a 22-character base
    // URL resumes the search at 32.
    for (std::size_t at = text.find(k_documented_host); at != std::string::npos;
         at = text.find(k_documented_host, at + base_url.size())) {
        text.replace(at, k_documented_host.size(), base_url);
    }
    // Parsed after the host swap, so the checksums found below come from the same text that is
    // returned.
    auto parsed = definition::parse_definition(text);
    if (!parsed) {
        ADD_FAILURE() << recipe.heading << ": " << parsed.error();
        // Without a parse there are no checksums to map, so the text goes back with only its host
        // changed.
        return text;
    }
    // dest -> content, so each member's or download's destination finds the bytes it will install.
    std::map<std::string, std::string> content_of;
    for (const Installed& file : installed) {
        content_of[file.dest] = file.content;
    }
    std::map<std::string, std::string> replacements; // documented checksum -> real one
    // The ASSERTs here return from this lambda only, so a bad member skips its own checksums while
    // the other members are still noted.
    const auto note = [&](const std::string& dest, const definition::ChecksumDefinition& checksum) {
        const auto content = content_of.find(dest);
        ASSERT_NE(content, content_of.end()) << recipe.heading << ": the test expects no file " << dest;
        ASSERT_FALSE(checksum.values.empty()) << recipe.heading << ": no checksums for " << dest;
        // Every key's documented value maps to the local content's digest, so whichever key this
        // machine resolves to, the checksum matches.
        for (const auto& [key, value] : checksum.values) {
            // Documented checksums must look like lowercase 64-digit SHA-256 hex before they are
            // swapped out.
            EXPECT_TRUE(std::regex_match(value, std::regex("[0-9a-f]{64}")))
                << recipe.heading << ": " << key << " = " << value;
            // If two destinations share a documented value, the later one's digest wins.
            replacements[value] = sha256_hex(content->second);
        }
    };
    // A direct download has one checksum; otherwise the definition is treated as a tar with one
    // checksum per member.
    if (const auto* direct = std::get_if<definition::DirectBinaryDefinition>(&parsed->definition)) {
        note(direct->dest, direct->checksum);
    } else {
        for (const auto& member : std::get<definition::TarBinaryDefinition>(parsed->definition).members) {
            note(member.dest, member.checksum);
        }
    }
    // Only the first occurrence of each documented value is replaced; a value repeated in the text
    // would keep its later copies.
    for (const auto& [documented, real] : replacements) {
        const auto at = text.find(documented);
        if (at != std::string::npos) {
            text.replace(at, documented.size(), real);
        }
    }
    return text;
}

// Gets home, target_dir, config_dir, run and write_definition from EndToEnd.
class Recipes : public EndToEnd {};

} // namespace

TEST_F(Recipes, EveryRecipeInstallsFromItsLayout) {
    const std::vector<Recipe> recipes = recipes_from_docs();
    // Cases are paired with recipes by index, so the counts must agree.
    ASSERT_EQ(recipes.size(), recipe_cases().size()) << "each recipe in docs/recipes.md needs a case here";
    for (std::size_t i = 0; i < recipes.size(); ++i) {
        const Recipe& recipe = recipes[i];
        const RecipeCase& expected = recipe_cases()[i];
        SCOPED_TRACE(recipe.heading);
        // Fails fast if the docs were reordered, which would pair a recipe with another recipe's
        // layout.
        ASSERT_TRUE(recipe.heading.starts_with(expected.heading_prefix));
        // A recipe without the documented host would not be redirected to the loopback server.
        ASSERT_NE(recipe.toml.find(k_documented_host), std::string::npos);

        // A new server per recipe, so request_count counts only this recipe's downloads.
        HttpServer releases;
        for (const Published& published : expected.published) {
            releases.serve(filled(published.path), body_of(published));
        }
        // A separate bin-N folder per recipe, numbered from 1, so tree_of sees only this recipe's
        // output.
        const fs::path target = home / ("bin-" + std::to_string(i + 1));
        fs::create_directories(target);
        target_dir = target;
        // The config folder is emptied so that only this recipe's definition is run.
        fs::remove_all(config_dir);
        fs::create_directories(config_dir);
        // url("") gives the server's base, which replaces the documented host.
        write_definition("recipe.toml", adapted(recipe, releases.url(""), expected.installed));

        const ProcessResult first = run();
        ASSERT_EQ(first.status, 0) << first.err;
        // A warning would mean that the recipe's checksum key misses this machine.
        EXPECT_EQ(first.err.find("WARN"), std::string::npos) << first.err;
        // Exactly one download; for case 4 this means only this machine's URL was fetched.
        EXPECT_EQ(releases.request_count(), 1U);

        std::vector<std::string> names;
        for (const Installed& file : expected.installed) {
            names.push_back(file.dest);
            EXPECT_EQ(read_file(target / file.dest), file.content) << file.dest;
            // Masked to the permission, setuid, setgid and sticky bits, dropping the file-type
            // bits of st_mode.
            EXPECT_EQ(mode_of(target / file.dest) & 07777, file.mode) << file.dest;
        }
        // Sorted so the list can be compared with tree_of; an extra file such as README or a share
        // folder makes the trees differ.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(tree_of(target), names);

        // Everything is current now: the second run asks for nothing.
        const ProcessResult second = run();
        // Non-fatal, so the request count below is still checked when the second run fails.
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(releases.request_count(), 1U);
    }
}
