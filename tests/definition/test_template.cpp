/*
 * Tests fill_template, which puts machine variables into a template with brace placeholders and
 * applies a string format specifier to each one. It returns either the filled text or a
 * TemplateFillError that holds a kind and a message. outcome folds both results into one string,
 * and expect_outcomes compares a table of templates against it. Each table uses k_darwin_arm
 * unless a test passes its own variables. The tables pin exact message texts and which check fires
 * first, so rewording a message or reordering a check inside fill_template breaks rows here. The
 * last test checks how to_string renders an error, escapes included.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "definition/template.hpp"

using namespace quarnel;
using namespace quarnel::definition;
using Kind = TemplateFillError::Kind;

namespace {

// "darwin" is six characters, and many width cases below depend on that: "{os:*^10}" has four fill
// characters to share out, two on each side, and "{os:*^9}" has three, with the odd one going to
// the right.
const definition::MachineVars k_darwin_arm{{"os", "darwin"}, {"cpu", "arm64"}};

// "= text" for a filled template, "Kind: message" for an error, so that one
// column of a table can hold either.
std::string outcome(std::string_view text, const definition::MachineVars& variables = k_darwin_arm) {
    // The result is truthy when filling succeeded; otherwise error() gives the kind and message
    // that are turned into text below.
    const auto filled = fill_template(text, variables);
    if (filled) {
        return "= " + *filled;
    }
    // Any kind other than Invalid and KeyError prints as "TypeError", so a new Kind added to
    // TemplateFillError would show up here under that name.
    const std::string_view kind = filled.error().kind == Kind::Invalid    ? "Invalid"
                                  : filled.error().kind == Kind::KeyError ? "KeyError"
                                                                          : "TypeError";
    return std::string(kind) + ": " + filled.error().message;
}

// Both views point at string literals in the braced case lists, which live for the whole program,
// so storing views is enough.
struct Case {
    std::string_view text;
    std::string_view expected;
};

void expect_outcomes(std::initializer_list<Case> cases,
                     const definition::MachineVars& variables = k_darwin_arm) {
    // The template is streamed with each failure so that the failing row in a long table can be
    // found.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.text, variables), c.expected) << "template: " << c.text;
    }
}

} // namespace

// Width pads but never cuts ("{os:3}" keeps all six characters), while precision cuts ("{os:.3}"
// gives "dar"). Strings align left by default, so "{os:8}" matches "{os:<8}".
TEST(Template, EdgeCases) {
    expect_outcomes({
        {"{os}-{cpu}", "= darwin-arm64"},
        {"text without braces", "= text without braces"},
        {"", "= "},
        {"{{os}}", "= {os}"},
        {"a{{b", "= a{b"},
        {"a}}b", "= a}b"},
        {"{{}}", "= {}"},
        {"a}b", "Invalid: Single '}' encountered in format string"},
        {"a}", "Invalid: Single '}' encountered in format string"},
        {"{os}}", "Invalid: Single '}' encountered in format string"},
        {"{os", "Invalid: Expected '}' before end of string"},
        {"{o{s}", "Invalid: extra { found"},
        {"{}", "Invalid: must specify identifier"},
        {"{:>8}", "Invalid: must specify identifier"},
        {"{nope}", "KeyError: Invalid key: nope"},
        {"{OS}", "KeyError: Invalid key: OS"},
        {"{os:>8}", "=   darwin"},
        {"{os:<8}", "= darwin  "},
        {"{os:8}", "= darwin  "},
        {"{os:*^10}", "= **darwin**"},
        {"{os:*^9}", "= *darwin**"},
        {"{os:.3}", "= dar"},
        {"{os:3}", "= darwin"},
        {"{os:s}", "= darwin"},
        {"{os:x}", "TypeError: Unknown format code Some('x') for object of type 'str'"},
        {"{os:d}", "TypeError: Invalid type specifier: 'd'"},
        {"{os:010}", "Invalid: sign aware zero padding and Align '=' not yet supported"},
        {"{os:06}", "= darwin"},
        {"{os:+}", "TypeError: Sign not allowed in string format specifier"},
        {"{os:#}", "TypeError: Alternate form (#) not allowed in string format specifier"},
        {"{os:,}", "TypeError: Cannot specify ',' with 's'"},
        {"{os:,s}", "Invalid: Invalid comma type: s"},
        {"{os:5x6}", "Invalid: Invalid format specifier"},
        {"{os:.}", "Invalid: Format specifier missing precision"},
        {"{os:12345678901234567890}", "Invalid: overflow error when parsing width"},
    });
}

// In "{os::>8}" the name ends at the first colon, so the specifier is ":>8". That makes ':' the
// fill with right alignment in width 8, giving two colons before "darwin". In "{os:>8:}" the
// trailing ':' is read as the type instead.
TEST(Template, BracesAndNames) {
    expect_outcomes({
        // A lone '}' fails even when a placeholder follows or opens after it.
        {"}{os}", "Invalid: Single '}' encountered in format string"},
        {"}{{", "Invalid: Single '}' encountered in format string"},
        {"{os}{{", "= darwin{"},
        {"{{{os}}}", "= {darwin}"},
        {"{os}{cpu}", "= darwinarm64"},
        {"{{{", "Invalid: Expected '}' before end of string"},
        {"{", "Invalid: Expected '}' before end of string"},
        {"{os:>8", "Invalid: Expected '}' before end of string"},
        {"{os}{", "Invalid: Expected '}' before end of string"},
        {"{os{", "Invalid: extra { found"},
        // The name is everything before the first colon, spaces included.
        {"{ os}", "KeyError: Invalid key:  os"},
        {"{os :>8}", "KeyError: Invalid key: os "},
        {"{os:>8:}", "TypeError: Invalid type specifier: ':'"},
        {"{os::>8}", "= ::darwin"},
        {"{:}", "Invalid: must specify identifier"},
        // Text and the fill may be any characters, multi-byte ones included.
        {"caf\u00e9/{os}/\U0001f980", "= caf\u00e9/darwin/\U0001f980"},
        {"{os:\u00e9^10}", "= \u00e9\u00e9darwin\u00e9\u00e9"},
        {"{os:\u00e9}", "TypeError: Invalid type specifier: '\u00e9'"},
        {"{os:\u00e9\u00e9}", "Invalid: Invalid format specifier"},
        {"{os:'}", R"(TypeError: Invalid type specifier: '\'')"},
        {"{os:\n}", R"(TypeError: Invalid type specifier: '\n')"},
    });
}

// These rows pass only while fill_template keeps this order of checks. An unknown name with a bad
// specifier reports the specifier, while an unknown name with a well-formed specifier reports the
// key.
TEST(Template, ChecksFollowTheirOrder) {
    expect_outcomes({
        // The format specifier is read before the name is looked up ...
        {"{nope:d}", "TypeError: Invalid type specifier: 'd'"},
        {"{nope:5x6}", "Invalid: Invalid format specifier"},
        // ... and the name is looked up before the value is formatted.
        {"{nope:x}", "KeyError: Invalid key: nope"},
        {"{nope:=10}", "KeyError: Invalid key: nope"},
        // Reading the format specifier: type, then comma type.
        {"{os:,d}", "TypeError: Invalid type specifier: 'd'"},
        {"{os:,x}", "Invalid: Invalid comma type: x"},
        {"{os:,?}", "Invalid: Invalid comma type: ?"},
        {"{os:,e}", "TypeError: Unknown format code Some('e') for object of type 'str'"},
        {"{os:?}", "TypeError: Unknown format code Some('?') for object of type 'str'"},
        {"{os:.x}", "Invalid: Format specifier missing precision"},
        // Formatting: type, alternate form, comma, sign, then padding.
        {"{os:+#,e}", "TypeError: Unknown format code Some('e') for object of type 'str'"},
        {"{os:+#,}", "TypeError: Alternate form (#) not allowed in string format specifier"},
        {"{os:+,}", "TypeError: Cannot specify ',' with 's'"},
        {"{os:=-10}", "TypeError: Sign not allowed in string format specifier"},
        {"{os: }", "TypeError: Sign not allowed in string format specifier"},
        {"{os:=10}", "Invalid: sign aware zero padding and Align '=' not yet supported"},
        {"{os:*=7}", "Invalid: sign aware zero padding and Align '=' not yet supported"},
        {"{os:=6}", "= darwin"},
        {"{os:=10.3}", "Invalid: sign aware zero padding and Align '=' not yet supported"},
        // '0' is the zero-padding flag only without a fill, and then overrides the align.
        {"{os:<08}", "Invalid: sign aware zero padding and Align '=' not yet supported"},
        {"{os:<06}", "= darwin"},
        {"{os:*<08}", "= darwin**"},
        {"{os:0}", "= darwin"},
    });
}

TEST(Template, WidthAndPrecisionBounds) {
    // Right padding of "darwin" to width 65535 adds 65529 spaces, since strings align left by
    // default; value() is used because this call must succeed.
    const std::string widest = fill_template("{os:65535}", k_darwin_arm).value();
    EXPECT_EQ(widest.size(), 65535U);
    EXPECT_TRUE(widest.starts_with("darwin "));
    // Width and precision accept at most 65535. In "{os:0000…7}" the first '0' is the zero-padding
    // flag and the remaining zeros and the 7 parse as width 7, so the '=' error fires. After an
    // explicit "*<" fill and align, the zeros are only part of the width, giving "darwin*".
    expect_outcomes({
        {"{os:65536}", "Invalid: overflow error when parsing width"},
        {"{os:0000000000000000000000000007}",
         "Invalid: sign aware zero padding and Align '=' not yet supported"},
        {"{os:*<0000000000000000000000000007}", "= darwin*"},
        {"{os:.65535}", "= darwin"},
        {"{os:.65536}", "Invalid: overflow error when parsing precision"},
        {"{os:.99999999999999999999}", "Invalid: overflow error when parsing precision"},
        {"{os:99999999999999999999.}", "Invalid: overflow error when parsing width"},
        {"{os:1.99999999999999999999}", "Invalid: overflow error when parsing precision"},
    });
}

TEST(Template, LengthsCountCharacters) {
    // The value is four code points but thirteen UTF-8 bytes (three 3-byte characters and one
    // 4-byte one). Each row shows that widths and precisions count code points: ".2" keeps two
    // characters, "6" adds two spaces and "4" adds none.
    const definition::MachineVars variables{{"v", "\u65e5\u672c\u8a9e\U0001f980"}};
    expect_outcomes(
        {
            {"{v:.2}", "= \u65e5\u672c"},
            {"{v:.4}", "= \u65e5\u672c\u8a9e\U0001f980"},
            {"{v:6}", "= \u65e5\u672c\u8a9e\U0001f980  "},
            {"{v:4}", "= \u65e5\u672c\u8a9e\U0001f980"},
            {"{v:\U0001f980>7.1}", "= \U0001f980\U0001f980\U0001f980\U0001f980\U0001f980\U0001f980\u65e5"},
        },
        variables);
}

// Results computed by Python's str.format, which shares the string mini-language.
TEST(Template, MatchesReferenceFormatter) {
    struct ReferenceCase {
        std::string_view value;
        std::string_view specifier;
        std::string_view expected;
    };
    // The included data file supplies the initialisers; static constexpr works because every
    // member is a string_view over a literal.
    static constexpr ReferenceCase k_cases[] = {
#include "data/template_reference.inc"
    };
    for (const auto& c : k_cases) {
        const definition::MachineVars variables{{"v", std::string(c.value)}};
        // Each reference value is bound to "v" and formatted as "{v:<specifier>}", so a row only
        // exercises the specifier and never the name lookup.
        const std::string text = "{v:" + std::string(c.specifier) + "}";
        EXPECT_EQ(outcome(text, variables), "= " + std::string(c.expected)) << "value: " << c.value;
    }
}

TEST(Template, ToStringShowsKindAndQuotedMessage) {
    struct ToStringCase {
        TemplateFillError error;
        std::string_view expected;
    };
    const ToStringCase cases[] = {
        {{Kind::KeyError, "Invalid key: platform"}, R"(KeyError("Invalid key: platform"))"},
        {{Kind::Invalid, "extra { found"}, R"(Invalid("extra { found"))"},
        {{Kind::TypeError, "Invalid type specifier: 'd'"}, R"(TypeError("Invalid type specifier: 'd'"))"},
        {{Kind::KeyError, "Invalid key: a\"b\\c\td"}, R"(KeyError("Invalid key: a\"b\\c\td"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.error), c.expected);
    }
    // This checks that a real fill failure renders exactly like the hand-built KeyError above, so
    // the two paths agree.
    const auto failed = fill_template("{platform}", k_darwin_arm);
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_string(failed.error()), R"(KeyError("Invalid key: platform"))");
}
