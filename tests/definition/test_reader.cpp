/*
 * Tests parse_definition, which reads TOML text into a BinaryConfig. The config holds optional
 * source_url and source_urls plus exactly one direct, tar or zip definition. It also tests
 * debug_form, which renders a config as indented nested text. Rejections are compared as whole
 * messages through error_of, so the cases fix both the wording and which error wins when several
 * keys are bad. The helpers direct_with, tar_with and replaced build near-valid text, so each case
 * changes one thing. The remaining tests cover defaults, integer notations, table and array forms
 * of members and checksums, and the "sha256:" prefix, which is kept when parsed but dropped by
 * lookup_checksum.
 */
#include <gtest/gtest.h>

#include <string>

#include "definition/debug_form.hpp"
#include "definition/reader.hpp"
#include "definition/records.hpp"
#include "definition/selection.hpp"

using namespace quarnel;
using namespace quarnel::definition;

namespace {

// Sixty-four hexadecimal digits, the length every checksum value must have.
constexpr const char* k_sum_a = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A valid direct definition with `extra` lines before its [checksum] table.
std::string direct_with(const std::string& extra) {
    // The extra lines go before the [checksum] header because TOML keys after a header belong to
    // that table. Placed here, keys such as perms stay at the top level.
    return "action = \"direct\"\ndest = \"tool\"\n" + extra + "\n[checksum]\nvalues = {}\n";
}

// A valid tar definition with `extra` lines before its tables.
std::string tar_with(const std::string& extra) {
    // No members key is written. A caller that puts none in extra gets "missing field `members`".
    return "action = \"tar\"\nstrip_components = 1\n" + extra + "\n";
}

// The text with the first occurrence of `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // Only the first occurrence is replaced. If `from` is absent, the text comes back unchanged,
    // so a mistyped `from` silently leaves the base definition intact.
    const auto at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string error_of(const std::string& text) {
    auto parsed = parse_definition(text);
    // Accepted text yields a marker string, so an unexpected success shows up as a mismatched
    // message rather than a call to error() on a value.
    if (parsed) {
        return "<accepted>";
    }
    return parsed.error();
}

} // namespace

TEST(ConfigParse, RejectionMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A top-level key inside [definition] does not count, and variant names are case-sensitive.
    // Numbers outside the u32 range fail as u32 first: 4294967296 is 2^32. Numbers inside that
    // range but above 0o7777 (4095) fail the permission check, for example 0o10000 reported as
    // 4096. Floats are printed in full decimal, such as 1e21 as 1000000000000000000000.0, and nan
    // is printed as NaN. Dates and times are described as maps. Array members need 2 to 4
    // elements, and array checksums need exactly 3. The messages report lengths, type errors and
    // earlier fields before a surplus element.
    const Case cases[] = {
        // The installation record and its kind.
        {"", "missing field `action`"},
        {"[definition]\naction = \"direct\"\ndest = \"tool\"\nchecksum = { values = {} }\n",
         "missing field `action`"},
        {"action = \"Direct\"", "unknown variant `Direct`, expected one of `direct`, `tar`, `zip`"},
        {"action = \"\"", "unknown variant ``, expected one of `direct`, `tar`, `zip`"},
        {"action = 1", "invalid type: integer `1`, expected variant identifier"},
        {"action = true", "invalid type: boolean `true`, expected variant identifier"},
        {"action = [\"direct\"]", "invalid type: sequence, expected variant identifier"},
        {"action = { kind = \"direct\" }", "invalid type: map, expected variant identifier"},

        // Direct: required keys in field order, after the keys that are present.
        {"action = \"direct\"", "missing field `dest`"},
        {"action = \"direct\"\nperms = -1", "invalid value: integer `-1`, expected u32"},
        {"action = \"direct\"\ndest = \"tool\"\n[checksum]\nkey = \"{os}\"", "missing field `values`"},
        {"action = \"direct\"\ndest = \"tool\"\nchecksum = \"" + std::string(k_sum_a) + "\"",
         "invalid type: string \"" + std::string(k_sum_a) + "\", expected struct ChecksumDefinition"},
        {"action = \"direct\"\ndest = 5\nchecksum = { values = {} }",
         "invalid type: integer `5`, expected a string"},

        // Integers and the descriptions of wrong types.
        {direct_with("perms = \"755\""), "invalid type: string \"755\", expected u32"},
        {direct_with("perms = 7.5"), "invalid type: floating point `7.5`, expected u32"},
        {direct_with("perms = 1.0"), "invalid type: floating point `1.0`, expected u32"},
        {direct_with("perms = -0.0"), "invalid type: floating point `-0.0`, expected u32"},
        {direct_with("perms = 1e21"),
         "invalid type: floating point `1000000000000000000000.0`, expected u32"},
        {direct_with("perms = 1.5e-7"), "invalid type: floating point `0.00000015`, expected u32"},
        {direct_with("perms = 0.1"), "invalid type: floating point `0.1`, expected u32"},
        {direct_with("perms = -inf"), "invalid type: floating point `-inf`, expected u32"},
        {direct_with("perms = nan"), "invalid type: floating point `NaN`, expected u32"},
        {direct_with("perms = 4294967296"), "invalid value: integer `4294967296`, expected u32"},
        // Permission bits stop at 0o7777, however they are written.
        {direct_with("perms = 0o10000"),
         "invalid value: integer `4096`, expected permission bits (at most 0o7777)"},
        {direct_with("perms = 4294967295"),
         "invalid value: integer `4294967295`, expected permission bits (at most 0o7777)"},
        {tar_with("members = [[\"tool\", \"tool\", 0o17777]]"),
         "invalid value: integer `8191`, expected permission bits (at most 0o7777)"},
        {direct_with("perms = -9223372036854775808"),
         "invalid value: integer `-9223372036854775808`, expected u32"},
        {direct_with("perms = false"), "invalid type: boolean `false`, expected u32"},
        {direct_with("perms = 1979-05-27T07:32:00Z"), "invalid type: map, expected u32"},
        {direct_with("perms = 07:32:00"), "invalid type: map, expected u32"},
        {direct_with("perms = []"), "invalid type: sequence, expected u32"},
        {direct_with("perms = {}"), "invalid type: map, expected u32"},
        {direct_with("perms = \"a\\\"b\\\\c\\td\\u0007\""),
         "invalid type: string \"a\\\"b\\\\c\\td\\u{7}\", expected u32"},
        {replaced(tar_with("members = []"), "strip_components = 1", "strip_components = 256"),
         "invalid value: integer `256`, expected u8"},
        {replaced(tar_with("members = []"), "strip_components = 1", "strip_components = -1"),
         "invalid value: integer `-1`, expected u8"},
        {replaced(tar_with("members = []"), "strip_components = 1", "strip_components = \"1\""),
         "invalid type: string \"1\", expected u8"},

        // Tar records.
        {"action = \"tar\"\nstrip_components = 0", "missing field `members`"},
        {tar_with("[members]\nname = \"tool\""), "invalid type: map, expected a sequence"},
        {tar_with("members = \"tool\""), "invalid type: string \"tool\", expected a sequence"},
        {tar_with("members = [\"tool\"]"),
         "invalid type: string \"tool\", expected struct TarMemberDefinition"},
        {tar_with("[[members]]\ndest = \"tool\"\nchecksum = { values = {} }"), "missing field `name`"},
        {tar_with("[[members]]\nname = \"tool\"\nchecksum = { values = {} }"), "missing field `dest`"},
        {tar_with("[[members]]\nname = \"tool\"\ndest = \"tool\"\nperms = 0x100000000"),
         "invalid value: integer `4294967296`, expected u32"},
        // The second member is read only after the first has passed.
        {tar_with(
             "[[members]]\nname = \"a\"\ndest = \"a\"\nchecksum = { values = {} }\n[[members]]\nname = 1"),
         "invalid type: integer `1`, expected a string"},

        // Array forms.
        {tar_with("members = [[]]"), "invalid length 0, expected struct TarMemberDefinition with 4 elements"},
        {tar_with("members = [[\"tool\"]]"),
         "invalid length 1, expected struct TarMemberDefinition with 4 elements"},
        {tar_with("members = [[\"tool\", \"tool\", 493, { values = {} }, 5]]"),
         "invalid length 5, expected 4 elements in sequence"},
        {tar_with("members = [[\"tool\", \"tool\", \"755\", { values = {} }]]"),
         "invalid type: string \"755\", expected u32"},
        // A bad value is reported before a surplus one.
        {tar_with("members = [[\"tool\", 2, 493, { values = {} }, 5]]"),
         "invalid type: integer `2`, expected a string"},
        {replaced(direct_with(""), "[checksum]\nvalues = {}", "checksum = []"),
         "invalid length 1, expected struct ChecksumDefinition with 3 elements"},
        {replaced(direct_with(""), "[checksum]\nvalues = {}", "checksum = [\"sha256\", \"{os}\"]"),
         "invalid length 2, expected struct ChecksumDefinition with 3 elements"},
        {replaced(direct_with(""), "[checksum]\nvalues = {}", "checksum = [\"sha256\", \"{os}\", {}, \"x\"]"),
         "invalid length 4, expected 3 elements in sequence"},
        {replaced(direct_with(""), "[checksum]\nvalues = {}", "checksum = [\"sha256\", 5, {}]"),
         "invalid type: integer `5`, expected a string"},
        {replaced(direct_with(""), "[checksum]\nvalues = {}", "checksum = [\"sha256\", \"k\", []]"),
         "invalid type: sequence, expected a map"},

        // Checksum tables.
        {replaced(direct_with(""), "values = {}", "values = { a = 1 }"),
         "invalid type: integer `1`, expected a string"},
        {replaced(direct_with(""), "values = {}", "values = []"), "invalid type: sequence, expected a map"},
        {replaced(direct_with(""), "values = {}", "values = {}\nkey = 5"),
         "invalid type: integer `5`, expected a string"},
        {replaced(direct_with(""), "values = {}", "values = {}\ntype = 256"),
         "invalid type: integer `256`, expected a string"},

        // Checksum values: 64 hexadecimal digits, optionally after "sha256:".
        {replaced(direct_with(""), "values = {}", "values = { any = \"abc\" }"),
         "checksum value for key \"any\" should be 64 hexadecimal digits (optionally after \"sha256:\"), "
         "found \"abc\""},
        {replaced(direct_with(""), "values = {}",
                  "values = { any = \"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef \" }"),
         "checksum value for key \"any\" should be 64 hexadecimal digits (optionally after \"sha256:\"), "
         "found \"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef \""},
        {replaced(direct_with(""), "values = {}",
                  "values = { \"a\\tb\" = \"sha1:0123456789abcdef0123456789abcdef01234567\" }"),
         "checksum value for key \"a\\tb\" should be 64 hexadecimal digits (optionally after \"sha256:\"), "
         "found \"sha1:0123456789abcdef0123456789abcdef01234567\""},
        {replaced(direct_with(""), "values = {}",
                  "values = { z = \"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdex\" }"),
         "checksum value for key \"z\" should be 64 hexadecimal digits (optionally after \"sha256:\"), "
         "found \"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdex\""},
        {replaced(direct_with(""), "[checksum]\nvalues = {}", "checksum = [\"sha256\", \"k\", { k = \"\" }]"),
         "checksum value for key \"k\" should be 64 hexadecimal digits (optionally after \"sha256:\"), "
         "found \"\""},

        // Source keys.
        {"source_url = 5", "invalid type: integer `5`, expected a string"},
        {"source_urls = \"x\"", "invalid type: string \"x\", expected a map"},
        {"[source_urls]\n_any_ = true", "invalid type: boolean `true`, expected a string"},
        {"[source_urls]\n_any_ = 2024-01-01", "invalid type: map, expected a string"},

        // Order: source keys first, then `action`, then the kind's keys in
        // key order (sorted), then absent keys in field order.
        {"action = \"Direct\"\nsource_url = 1", "invalid type: integer `1`, expected a string"},
        {"[source_urls]\na = 1", "invalid type: integer `1`, expected a string"},
        {"source_url = true\nsource_urls = 1", "invalid type: boolean `true`, expected a string"},
        {"action = \"nope\"\nperms = \"x\"",
         "unknown variant `nope`, expected one of `direct`, `tar`, `zip`"},
        {"action = \"direct\"\nperms = \"x\"\ndest = 5", "invalid type: integer `5`, expected a string"},
        {"action = \"direct\"\nperms = \"x\"\nchecksum = 5",
         "invalid type: integer `5`, expected struct ChecksumDefinition"},
        {"action = \"tar\"\nstrip_components = 300\nmembers = 1",
         "invalid type: integer `1`, expected a sequence"},
        {tar_with("[[members]]\nperms = -1"), "invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) {
        // The streamed input names the failing case.
        EXPECT_EQ(error_of(c.text), c.message) << c.text;
    }
}

TEST(ConfigParse, SyntaxErrorsCarryThePosition) {
    // Each text is malformed TOML: prose, a duplicate key, an unterminated string or an unclosed
    // header. The error must come from the TOML layer with a position, never from field checking.
    const std::string cases[] = {
        "This folder holds my definitions.\n",
        "action = \"direct\"\naction = \"tar\"\n",
        "action = \"direct\"\ndest = \"tool\n",
        "[checksum\n",
    };
    for (const auto& text : cases) {
        const std::string message = error_of(text);
        EXPECT_NE(message, "<accepted>") << text;
        EXPECT_NE(message.find(" at line "), std::string::npos) << message;
        EXPECT_EQ(message.find("missing field"), std::string::npos) << message;
    }
    EXPECT_NE(error_of("action = \"direct\"\naction = \"tar\"\n").find("at line 2, column"),
              std::string::npos);
}

TEST(ConfigParse, DirectDefaultsAndIgnoredKeys) {
    // Unknown keys and tables are ignored. So are tar-only keys such as strip_components and
    // members in a direct definition, so name = 5 causes no error. The checksum type key is
    // `type`, so "algorithm" is skipped as unknown.
    const auto parsed = parse_definition(R"(
source_url = "https://example.test/tool"
action = "direct"
dest = "bin/tool"
strip_components = 5
colour = "blue"

[checksum]
algorithm = "md5"
values = {}

[[members]]
name = 5

[extra.table]
x = 1
)");
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->source_url, "https://example.test/tool");
    EXPECT_FALSE(parsed->source_urls);
    const auto* direct = std::get_if<DirectBinaryDefinition>(&parsed->definition);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->dest, "bin/tool");
    // With no perms key, perms is 493, which is 0o755.
    EXPECT_EQ(direct->perms, 493u);
    // "algorithm" was not read, so the default type remains.
    EXPECT_EQ(direct->checksum.checksum_type, "sha256");
    EXPECT_FALSE(direct->checksum.key);
    EXPECT_TRUE(direct->checksum.values.empty());
}

// Keys a first definition leaves out take the obvious defaults: no stripping,
// and no checksum for any machine (as an empty table).
TEST(ConfigParse, StripComponentsAndChecksumsDefault) {
    // strip_components is left out and neither member has a checksum table. The second member also
    // shows that 0o644 is read as 420.
    const auto tar = parse_definition("action = \"tar\"\n[[members]]\nname = \"t\"\ndest = \"t\"\n"
                                      "[[members]]\nname = \"u\"\ndest = \"u\"\nperms = 0o644\n");
    ASSERT_TRUE(tar) << tar.error();
    const auto& record = std::get<TarBinaryDefinition>(tar->definition);
    EXPECT_EQ(record.strip_components, 0);
    ASSERT_EQ(record.members.size(), 2u);
    for (const auto& member : record.members) {
        EXPECT_EQ(member.checksum.checksum_type, "sha256");
        EXPECT_FALSE(member.checksum.key);
        EXPECT_TRUE(member.checksum.values.empty());
    }
    EXPECT_EQ(record.members[1].perms, 0644u);

    // A two-element array member leaves perms and checksum at their defaults. The three-element
    // member sets perms to 0o700, which is 448.
    const auto array = parse_definition(tar_with("members = [[\"a\", \"b\"], [\"c\", \"d\", 0o700]]"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(std::get<TarBinaryDefinition>(array->definition).members[1].perms, 0700u);

    const auto direct = parse_definition("action = \"direct\"\ndest = \"tool\"\n");
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_TRUE(std::get<DirectBinaryDefinition>(direct->definition).checksum.values.empty());
    // The debug form prints strip_components even when it was defaulted.
    EXPECT_NE(debug_form(*tar).find("strip_components: 0,"), std::string::npos) << debug_form(*tar);
}

TEST(ConfigParse, ChecksumPrefixIsDroppedWhenLookedUp) {
    // The empty prefix checks the plain form. "SHA256:" checks that the prefix is matched
    // regardless of case.
    for (const std::string prefix : {"", "sha256:", "SHA256:"}) {
        const auto parsed = parse_definition(replaced(
            direct_with(""), "values = {}", "key = \"k\"\nvalues = { k = \"" + prefix + k_sum_a + "\" }"));
        ASSERT_TRUE(parsed) << parsed.error();
        // Key "k" has no placeholders, so the entry is found on any host.
        const auto lookup = lookup_checksum(std::get<DirectBinaryDefinition>(parsed->definition).checksum);
        ASSERT_TRUE(lookup) << lookup.error();
        EXPECT_EQ(lookup->value, k_sum_a) << prefix;
    }
}

TEST(ConfigParse, IntegerNotations) {
    struct Case {
        std::string perms;
        std::uint32_t value;
    };
    // A bare 755 is decimal 755, not octal. Underscores are allowed inside hex digits, and 0o7777
    // (4095) is the largest permission value accepted.
    const Case cases[] = {
        {"0o755", 493},  {"493", 493}, {"755", 755}, {"0o644", 420},
        {"0x1_ff", 511}, {"0b111", 7}, {"0", 0},     {"0o7777", 4095},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_definition(direct_with("perms = " + c.perms));
        ASSERT_TRUE(parsed) << c.perms << ": " << parsed.error();
        EXPECT_EQ(std::get<DirectBinaryDefinition>(parsed->definition).perms, c.value) << c.perms;
    }
    // strip_components is a u8, so 255 and 0xff are the top of its range.
    for (const auto* strip : {"0", "255", "0xff"}) {
        const auto parsed = parse_definition(replaced(tar_with("members = []"), "strip_components = 1",
                                                      std::string("strip_components = ") + strip));
        ASSERT_TRUE(parsed) << strip << ": " << parsed.error();
    }
}

TEST(ConfigParse, TarTableAndArrayForms) {
    // One list mixes both member forms. The first member uses a three-element array checksum of
    // type, key and values. The second has an inline checksum with an ignored extra key. The last
    // two are table forms in any key order. The top-level dest is not read for tar.
    const auto parsed = parse_definition(R"(
action = "tar"
strip_components = 0
dest = "ignored at the top of a tar definition"
source_urls = {}
members = [
    ["tool", "bin/tool", 420, ["md5", "{os}", { a = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef" }]],
    ["doc", "doc", 493, { values = {}, note = "ignored" }],
    { name = "lib", dest = "lib/x", checksum = { type = "sha512", key = "k", values = { k = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef" } }, colour = 1 },
    { dest = "only", name = "in key order", checksum = ["sha256", "", {}] },
]
)");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_FALSE(parsed->source_url);
    ASSERT_TRUE(parsed->source_urls);
    // An empty source_urls table is kept as present-but-empty, distinct from absent.
    EXPECT_TRUE(parsed->source_urls->empty());
    const auto& tar = std::get<TarBinaryDefinition>(parsed->definition);
    EXPECT_EQ(tar.strip_components, 0);
    ASSERT_EQ(tar.members.size(), 4u);

    EXPECT_EQ(tar.members[0].member_name, "tool");
    EXPECT_EQ(tar.members[0].dest, "bin/tool");
    EXPECT_EQ(tar.members[0].perms, 420u);
    EXPECT_EQ(tar.members[0].checksum.checksum_type, "md5");
    EXPECT_EQ(tar.members[0].checksum.key, "{os}");
    EXPECT_EQ(tar.members[0].checksum.values, (std::map<std::string, std::string>{{"a", k_sum_a}}));

    EXPECT_EQ(tar.members[1].checksum.checksum_type, "sha256");
    EXPECT_FALSE(tar.members[1].checksum.key);

    EXPECT_EQ(tar.members[2].member_name, "lib");
    // Table-form members also default perms to 493.
    EXPECT_EQ(tar.members[2].perms, 493u);
    // The type name is stored without being checked; values must be 64 hex digits whatever the
    // type, as the md5 member shows.
    EXPECT_EQ(tar.members[2].checksum.checksum_type, "sha512");
    EXPECT_EQ(tar.members[2].checksum.key, "k");
    // Kept as written; the prefix is dropped where the value is looked up.
    EXPECT_EQ(tar.members[2].checksum.values.at("k"), "sha256:" + std::string(k_sum_a));

    EXPECT_EQ(tar.members[3].member_name, "in key order");
    // An empty key string stays set as "", distinct from having no key.
    EXPECT_EQ(tar.members[3].checksum.key, "");
}

TEST(ConfigParse, EmptyMembersAndBothOrNeitherSource) {
    // An empty members list is valid, and with no source keys both stay unset.
    const auto empty = parse_definition(tar_with("members = []"));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(std::get<TarBinaryDefinition>(empty->definition).members.empty());
    EXPECT_FALSE(empty->source_url);
    EXPECT_FALSE(empty->source_urls);

    const auto both =
        parse_definition("source_url = \"a\"\n" + direct_with("") + "[source_urls]\nx = \"b\"\n");
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->source_url, "a");
    EXPECT_EQ(both->source_urls, (std::map<std::string, std::string>{{"x", "b"}}));
}

TEST(ConfigParse, TomlOneOneNotations) {
    // Newlines and a trailing comma in an inline table, \e and \x escapes.
    const auto parsed = parse_definition("source_url = \"a\\x41\\e\"\naction = \"direct\"\ndest = \"tool\"\n"
                                         "checksum = {\n    values = {},\n    key = 'k',\n}\n");
    ASSERT_TRUE(parsed) << parsed.error();
    // \x41 is 'A' and \e is the escape character, 0x1b.
    EXPECT_EQ(parsed->source_url, "aA\x1b");
    EXPECT_EQ(std::get<DirectBinaryDefinition>(parsed->definition).checksum.key, "k");
}

TEST(ConfigDebugForm, DirectExample) {
    const auto parsed = parse_definition(R"(source_url = "https://HOST/releases/1.4.0/tool-{os}-{cpu}"
action = "direct"
dest = "tool"
perms = 0o755

[checksum]
key = "{os}-{cpu}"

[checksum.values]
darwin-arm64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
linux-amd64 = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"
)");
    ASSERT_TRUE(parsed) << parsed.error();
    // The form uses Rust-style Some and None wrappers, prints perms in decimal (0o755 as 493),
    // lists map entries sorted by key and prints decompress last.
    EXPECT_EQ(debug_form(*parsed), R"(BinaryConfig {
    source_url: Some(
        "https://HOST/releases/1.4.0/tool-{os}-{cpu}",
    ),
    source_urls: None,
    definition: Direct(
        DirectBinaryDefinition {
            dest: "tool",
            perms: 493,
            checksum: ChecksumDefinition {
                checksum_type: "sha256",
                key: Some(
                    "{os}-{cpu}",
                ),
                values: {
                    "darwin-arm64": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                    "linux-amd64": "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210",
                },
            },
            decompress: false,
        },
    ),
})");
}

TEST(ConfigParse, DecompressFlag) {
    // decompress defaults to false and accepts only a TOML boolean; strings and integers are not
    // converted.
    const auto on = parse_definition(direct_with("decompress = true"));
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(std::get<DirectBinaryDefinition>(on->definition).decompress);
    const auto off = parse_definition(direct_with(""));
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(std::get<DirectBinaryDefinition>(off->definition).decompress);
    // The expected indentation places decompress as the last field of the direct record.
    EXPECT_NE(debug_form(*on).find("\n            decompress: true,\n        },"), std::string::npos)
        << debug_form(*on);
    const std::pair<const char*, const char*> wrong[] = {
        {"decompress = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
        {"decompress = 1", "invalid type: integer `1`, expected a boolean"},
        {"decompress = [true]", "invalid type: sequence, expected a boolean"},
    };
    for (const auto& [text, message] : wrong) {
        EXPECT_EQ(error_of(direct_with(text)), message) << text;
    }
}

TEST(ConfigParse, ZipTakesTheKeysOfTar) {
    // zip reads exactly the tar keys. strip_components 1 comes from tar_with, and the dotted key
    // checksum.values fills the member's checksum table.
    const auto zip =
        parse_definition(replaced(tar_with("[[members]]\nname = \"t\"\ndest = \"t\"\nchecksum.values = {}"),
                                  "action = \"tar\"", "action = \"zip\""));
    ASSERT_TRUE(zip) << zip.error();
    const auto* record = std::get_if<ZipBinaryDefinition>(&zip->definition);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->strip_components, 1);
    ASSERT_EQ(record->members.size(), 1u);
    EXPECT_EQ(record->members[0].dest, "t");
    EXPECT_NE(debug_form(*zip).find("definition: Zip(\n        ZipBinaryDefinition {\n"), std::string::npos)
        << debug_form(*zip);
    // Wrong types give the same messages as for tar.
    EXPECT_EQ(error_of(replaced(tar_with("members = 1"), "action = \"tar\"", "action = \"zip\"")),
              "invalid type: integer `1`, expected a sequence");
}

TEST(ConfigDebugForm, TarExample) {
    // The second member has no key template, so its lookup uses the build triple.
    const auto parsed = parse_definition(R"(action = "tar"
strip_components = 1

[source_urls]
aarch64-apple-darwin = "https://HOST/tool-1.4.0-aarch64-apple-darwin.tar.gz"
linux-x86_64 = "https://HOST/tool-1.4.0-x86_64-linux.tar.xz"
_any_ = "https://HOST/tool-1.4.0-generic.tar.bz2"

[[members]]
name = "tool"
dest = "tool"
perms = 0o755

[members.checksum]
key = "{os}-{arch}"

[members.checksum.values]
darwin-arm64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
linux-x86_64 = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"

[[members]]
name = "manual page"
dest = "tool.1"
perms = 0o644

[members.checksum.values]
aarch64-apple-darwin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
)");
    ASSERT_TRUE(parsed) << parsed.error();
    // The source_urls entries come out sorted: "_any_" comes first because '_' sorts before
    // lowercase letters in byte order.
    EXPECT_EQ(debug_form(*parsed), R"(BinaryConfig {
    source_url: None,
    source_urls: Some(
        {
            "_any_": "https://HOST/tool-1.4.0-generic.tar.bz2",
            "aarch64-apple-darwin": "https://HOST/tool-1.4.0-aarch64-apple-darwin.tar.gz",
            "linux-x86_64": "https://HOST/tool-1.4.0-x86_64-linux.tar.xz",
        },
    ),
    definition: Tar(
        TarBinaryDefinition {
            strip_components: 1,
            members: [
                TarMemberDefinition {
                    member_name: "tool",
                    dest: "tool",
                    perms: 493,
                    checksum: ChecksumDefinition {
                        checksum_type: "sha256",
                        key: Some(
                            "{os}-{arch}",
                        ),
                        values: {
                            "darwin-arm64": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                            "linux-x86_64": "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210",
                        },
                    },
                },
                TarMemberDefinition {
                    member_name: "manual page",
                    dest: "tool.1",
                    perms: 420,
                    checksum: ChecksumDefinition {
                        checksum_type: "sha256",
                        key: None,
                        values: {
                            "aarch64-apple-darwin": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                        },
                    },
                },
            ],
        },
    ),
})");
}

TEST(ConfigDebugForm, EmptyCollectionsAndEscapes) {
    // A default-constructed config has neither source. Calling emplace makes source_urls an empty
    // map, shown as Some({}) rather than None.
    BinaryConfig config;
    config.source_urls.emplace();
    config.definition = TarBinaryDefinition{};
    EXPECT_EQ(debug_form(config), R"(BinaryConfig {
    source_url: None,
    source_urls: Some(
        {},
    ),
    definition: Tar(
        TarBinaryDefinition {
            strip_components: 0,
            members: [],
        },
    ),
})");

    DirectBinaryDefinition direct;
    direct.dest = "a\"b\\c\td\n\x01";
    direct.checksum.checksum_type = "";
    config.definition = direct;
    // After reset, source_urls prints as None again.
    config.source_urls.reset();
    const std::string form = debug_form(config);
    EXPECT_NE(form.find("            dest: \"a\\\"b\\\\c\\td\\n\\u{1}\",\n"), std::string::npos) << form;
    EXPECT_NE(form.find("                values: {},\n"), std::string::npos) << form;
    EXPECT_NE(form.find("                key: None,\n"), std::string::npos) << form;
}
