// Hostile input for the readers: every case is a clear error or a correct
// result, never a crash, a hang or unbounded memory. The sanitizer build runs
// these too, so undefined behaviour inside a library counts as a failure.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "definition/reader.hpp"
#include "definition/records.hpp"
#include "definition/template.hpp"

using namespace quarnel;

namespace {

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

const std::string k_valid_head = "source_url = \"https://h/t\"\naction = \"direct\"\ndest = \"t\"\n";

struct TomlCase {
    std::string name;
    std::string text;
    // Empty: any error will do; else a text the error must contain.
    std::string error_part;
};

TEST(HostileDefinition, MalformedAndHugeTextIsRejectedWithAReason) {
    const std::vector<TomlCase> cases = {
        // Non-ASCII right after a line-ending backslash in a multi-line string
        // reached an unreachable branch inside the TOML reader.
        {"section sign after line-ending backslash", "s = \"\"\"\\\n\u00a7\"\"\"\n" + k_valid_head + "x = é",
         ""},
        {"bare non-ASCII bytes", "\xcc\xaa", ""},
        {"invalid UTF-8", k_valid_head + "x = \"\xff\xfe\"\n", ""},
        {"NUL byte in a key", k_valid_head + "a\0b = 1\n", ""},
        {"two byte order marks", "\xef\xbb\xbf\xef\xbb\xbf" + k_valid_head, ""},
        {"unterminated multi-line string", k_valid_head + "x = \"\"\"" + repeated("abc\n", 1000), ""},
        {"nested arrays past the reader's limit", k_valid_head + "x = " + repeated("[", 100'000), ""},
        {"nested inline tables past the reader's limit", k_valid_head + "x = " + repeated("{a=", 100'000),
         ""},
        // A dotted key this long overflowed the stack of the TOML reader.
        {"dotted key of 150000 parts", k_valid_head + "a" + repeated(".a", 150'000) + " = 1\n",
         "nests keys too deeply"},
        {"table header of 150000 parts", k_valid_head + "[a" + repeated(".a", 150'000) + "]\n",
         "nests keys too deeply"},
        {"dotted keys in inline tables over many lines",
         k_valid_head + "x = " + repeated("{\n a" + repeated(".a", 200) + " = ", 200) + "1" +
             repeated("}", 200),
         ""},
        {"perms beyond 32 bits", k_valid_head + "perms = 99999999999999999999\n", ""},
        {"negative perms", k_valid_head + "perms = -1\n", ""},
        {"strip_components beyond 8 bits", "source_url = \"u\"\naction = \"tar\"\nstrip_components = 256\n",
         ""},
        {"unknown action", "source_url = \"u\"\naction = \"unzip\"\ndest = \"t\"\n", ""},
        {"a member that is not a table", "source_url = \"u\"\naction = \"tar\"\nmembers = [1, \"x\"]\n", ""},
        {"checksum values of the wrong type", k_valid_head + "[checksum]\nvalues = [1, 2]\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = definition::parse_definition(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_FALSE(parsed.error().empty());
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    }
}

TEST(HostileDefinition, LargeButShallowDefinitionsStillParse) {
    // Many members and a long string: big is fine as long as it is not deep.
    std::string text = "source_url = \"https://h/" + std::string(1 << 20, 'x') +
                       "\"\naction = \"tar\"\nstrip_components = 1\n";
    for (int i = 0; i < 2000; ++i) {
        text += "[[members]]\nname = \"m" + std::to_string(i) + "\"\ndest = \"bin/m" + std::to_string(i) +
                "\"\n[members.checksum]\nvalues = { a = \"" + std::string(64, 'a') + "\" }\n";
    }
    const auto parsed = definition::parse_definition(text);
    ASSERT_TRUE(parsed) << parsed.error();
    const auto& tar = std::get<definition::TarBinaryDefinition>(parsed->definition);
    EXPECT_EQ(tar.members.size(), 2000u);
    EXPECT_EQ(tar.members.back().dest, "bin/m1999");
    // Dots inside strings and comments do not count as key parts.
    const std::string dotted_strings = k_valid_head + "# " + repeated(".", 5000) + "\nx = '" +
                                       repeated(".", 5000) + "'\ny = \"\"\"" + repeated(".\\\"", 5000) +
                                       "\"\"\"\n[checksum]\nvalues = {}\n";
    const auto with_dots = definition::parse_definition(dotted_strings);
    EXPECT_TRUE(with_dots) << with_dots.error();
}

TEST(HostileDefinition, KeysOfAtMost256DottedPartsParse) {
    const std::string too_deep =
        "definition nests keys too deeply (more than 256 dotted parts in one statement)";
    // A key of n parts: n - 1 dots.
    const auto key_of = [](std::size_t parts) { return std::string("a").append(repeated(".a", parts - 1)); };
    struct Case {
        std::string name;
        std::string text;
        bool parses;
    };
    // A complete definition around the statements under test.
    const auto definition = [](const std::string& statements) {
        return k_valid_head + statements + "[checksum]\nvalues = {}\n";
    };
    const std::vector<Case> cases = {
        {"key of 256 parts", definition(key_of(256) + " = 1\n"), true},
        {"key of 257 parts", definition(key_of(257) + " = 1\n"), false},
        {"table header of 256 parts", definition(fmt::format("[{}]\n", key_of(256))), true},
        {"table header of 257 parts", definition(fmt::format("[{}]\n", key_of(257))), false},
        // The count restarts on each line, so two long keys do not add up.
        {"two keys of 256 parts",
         definition(fmt::format("{} = 1\nb{} = 2\n", key_of(256), key_of(256).substr(1))), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = definition::parse_definition(c.text);
        if (c.parses) {
            EXPECT_TRUE(parsed) << parsed.error();
        } else {
            EXPECT_FALSE(parsed);
            if (!parsed) {
                EXPECT_EQ(parsed.error(), too_deep);
            }
        }
    }
}

TEST(HostileTemplate, AbsurdTemplatesAreBoundedErrorsOrPlainResults) {
    const definition::MachineVars variables{{"os", "linux"}, {"cpu", "amd64"}};
    struct Case {
        std::string name;
        std::string text;
        bool fills;
        std::size_t max_size; // of the filled text
    };
    const std::vector<Case> cases = {
        {"width at the limit", "{os:65535}", true, 65535},
        {"width past the limit", "{os:65536}", false, 0},
        {"precision past the limit", "{os:.4294967296}", false, 0},
        {"width that overflows 64 bits", "{os:" + repeated("9", 40) + "}", false, 0},
        {"a million placeholders", repeated("{os}", 1'000'000), true, 5'000'000},
        {"an odd number of open braces", repeated("{", 999'999), false, 0},
        {"a million escaped braces", repeated("{{}}", 1'000'000), true, 2'000'000},
        {"nested placeholder", "{os:{cpu}}", false, 0},
        // Definition texts are UTF-8 by the time they are filled; a stray byte is
        // still just a fill.
        {"fill of invalid UTF-8", "{os:\xff<9}", true, 9},
        {"name of 100000 characters", fmt::format("{{{}}}", repeated("a", 100'000)), false, 0},
        {"NUL inside a placeholder", std::string("{o\0s}", 5), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto filled = definition::fill_template(c.text, variables);
        ASSERT_EQ(filled.has_value(), c.fills) << (filled ? *filled : definition::to_string(filled.error()));
        if (filled) {
            EXPECT_LE(filled->size(), c.max_size);
        } else {
            EXPECT_FALSE(filled.error().message.empty());
        }
    }
}

} // namespace
