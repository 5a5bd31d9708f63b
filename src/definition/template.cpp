/*
 * Fills {name} and {name:spec} placeholders in definition templates from the machine variables;
 * every value is text. fill_template walks the bytes, tracking an open '{' and a pending '}'. It
 * hands each placeholder body to append_placeholder, which splits the name from the specifier,
 * parses the specifier with parse_specifier, looks up the name and appends through
 * append_formatted. Width and precision count UTF-8 characters, as stepped by utf8_char_length,
 * not bytes. Each failure returns at once as a TemplateFillError with a Kind and a message, and
 * to_string renders it for stop messages.
 */
#include "definition/template.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quarnel::definition {

namespace {

using Kind = TemplateFillError::Kind;
using Unexpected = std::unexpected<TemplateFillError>;

// A definition must not be able to make the tool build a gigantic string.
constexpr std::uint64_t k_max_width = 65535;
// The type characters parse_specifier accepts; append_formatted then refuses every one of them
// except 's'.
constexpr std::string_view k_types = "boxXeEfF%s?";

Unexpected fill_error(Kind kind, std::string message) {
    return Unexpected(TemplateFillError{kind, std::move(message)});
}

// Counts characters by stepping utf8_char_length bytes at a time, so the padding math in
// append_formatted works in characters.
std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += utf8_char_length(text, i)) {
        ++count;
    }
    return count;
}

// Stops at the end of text when count exceeds it, so a precision of 10 on "linux" keeps all five
// characters.
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (; end < text.size() && count > 0; --count) {
        end += utf8_char_length(text, end);
    }
    return text.substr(0, end);
}

// A character in single quotes with the escapes of the diagnostic form: 'x', '\''.
std::string char_debug(std::string_view character) {
    // The two quote characters get fixed forms. Any other character takes quarnel::quoted's form
    // with its outer two bytes replaced by single quotes.
    if (character == "'") {
        return R"('\'')";
    }
    if (character == "\"") {
        return R"('"')";
    }
    std::string text = quarnel::quoted(character);
    text.front() = '\'';
    text.back() = '\'';
    return text;
}

bool is_align(char c) { return c == '<' || c == '>' || c == '^' || c == '='; }

// Removes c only when it is at the front, so optional specifier parts can be tried one after
// another.
bool consume(std::string_view& specifier, char c) {
    if (!specifier.empty() && specifier.front() == c) {
        specifier.remove_prefix(1);
        return true;
    }
    return false;
}

// Reads the decimal digits at the front of specifier, if any.
std::expected<std::optional<std::size_t>, TemplateFillError> take_number(std::string_view& specifier,
                                                                         std::string_view what) {
    std::optional<std::size_t> number;
    // Each new value is checked against k_max_width before it is stored, so it never overflows:
    // width 65535 parses and 65536 fails. No digits gives an empty optional rather than zero.
    while (!specifier.empty() && specifier.front() >= '0' && specifier.front() <= '9') {
        const auto value = number.value_or(0) * 10 + static_cast<std::size_t>(specifier.front() - '0');
        if (value > k_max_width) {
            return fill_error(Kind::Invalid, fmt::format("overflow error when parsing {}", what));
        }
        number = value;
        specifier.remove_prefix(1);
    }
    return number;
}

// fill is either a string literal default or a view into the placeholder text, so a FormatSpec
// must be used while that text is alive.
struct FormatSpec {
    std::string_view fill = " ";
    std::optional<char> align;
    bool sign = false;
    bool alternate = false;
    bool comma = false;
    std::optional<std::size_t> width;
    std::optional<std::size_t> precision;
    std::optional<std::string_view> type; // one character
};

// [[fill]align][sign][#][0][width][,][.precision][type]
std::expected<FormatSpec, TemplateFillError> parse_specifier(std::string_view specifier) {
    FormatSpec parsed;
    bool fill_given = false;
    // A fill counts only when an alignment character follows it, and it may be a multi-byte
    // character. "*>8" gives fill '*' and align '>', while ">8" takes the else branch and keeps
    // the space fill.
    const std::size_t first = specifier.empty() ? 0 : utf8_char_length(specifier, 0);
    if (specifier.size() > first && is_align(specifier[first])) {
        parsed.fill = specifier.substr(0, first);
        parsed.align = specifier[first];
        fill_given = true;
        specifier.remove_prefix(first + 1);
    } else if (!specifier.empty() && is_align(specifier.front())) {
        parsed.align = specifier.front();
        specifier.remove_prefix(1);
    }
    // Short-circuiting takes at most one sign character, and only its presence is recorded.
    parsed.sign = consume(specifier, '+') || consume(specifier, '-') || consume(specifier, ' ');
    parsed.alternate = consume(specifier, '#');
    // A leading 0 means zero fill with '=' alignment unless a fill was given. For "08" the width
    // becomes 8, and append_formatted then returns an error whenever padding is needed.
    if (!fill_given && consume(specifier, '0')) {
        parsed.fill = "0";
        parsed.align = '=';
    }
    auto width = take_number(specifier, "width");
    if (!width) {
        return Unexpected(std::move(width.error()));
    }
    parsed.width = *width;
    parsed.comma = consume(specifier, ',');
    if (consume(specifier, '.')) {
        auto precision = take_number(specifier, "precision");
        if (!precision) {
            return Unexpected(std::move(precision.error()));
        }
        // A '.' with no digits after it is an error rather than an unset precision.
        if (!*precision) {
            return fill_error(Kind::Invalid, "Format specifier missing precision");
        }
        parsed.precision = *precision;
    }
    if (specifier.empty()) {
        return parsed;
    }
    // More than one character left is Invalid, e.g. "sx". One character outside k_types, a
    // multi-byte one included, is a TypeError.
    if (utf8_char_length(specifier, 0) != specifier.size()) {
        return fill_error(Kind::Invalid, "Invalid format specifier");
    }
    if (specifier.size() != 1 || k_types.find(specifier.front()) == std::string_view::npos) {
        return fill_error(Kind::TypeError, fmt::format("Invalid type specifier: {}", char_debug(specifier)));
    }
    // A comma passes the parse only with e, E, f, F, % or no type; append_formatted then refuses
    // it.
    if (parsed.comma && std::string_view("boxXs?").find(specifier.front()) != std::string_view::npos) {
        return fill_error(Kind::Invalid, fmt::format("Invalid comma type: {}", specifier));
    }
    parsed.type = specifier;
    return parsed;
}

std::expected<void, TemplateFillError> append_formatted(std::string& out, std::string_view value,
                                                        const FormatSpec& specifier) {
    // Left alignment is the default, so "{os:8}" pads on the right.
    const char align = specifier.align.value_or('<');
    // The checks run in this order, so with several bad parts the type error is the one reported.
    if (specifier.type && *specifier.type != "s") {
        return fill_error(Kind::TypeError,
                          fmt::format("Unknown format code Some({}) for object of type 'str'",
                                      char_debug(*specifier.type)));
    }
    if (specifier.alternate) {
        return fill_error(Kind::TypeError, "Alternate form (#) not allowed in string format specifier");
    }
    if (specifier.comma) {
        return fill_error(Kind::TypeError, "Cannot specify ',' with 's'");
    }
    if (specifier.sign) {
        return fill_error(Kind::TypeError, "Sign not allowed in string format specifier");
    }
    // Precision cuts the value before its length is measured: "{os:.3}" on "linux" gives "lin",
    // which width then pads.
    if (specifier.precision) {
        value = first_chars(value, *specifier.precision);
    }
    const std::size_t length = count_chars(value);
    const std::size_t padding = specifier.width && *specifier.width > length ? *specifier.width - length : 0;
    if (padding > 0 && align == '=') {
        return fill_error(Kind::Invalid, "sign aware zero padding and Align '=' not yet supported");
    }
    // Centering puts the smaller half first. Width 8 on "linux" gives padding 3: one fill before
    // and two after.
    const std::size_t before = align == '>' ? padding : align == '^' ? padding / 2 : 0;
    for (std::size_t i = 0; i < before; ++i) {
        out += specifier.fill;
    }
    out += value;
    for (std::size_t i = before; i < padding; ++i) {
        out += specifier.fill;
    }
    return {};
}

// Appends the value of one placeholder, given the text between its braces.
std::expected<void, TemplateFillError> append_placeholder(std::string& out, std::string_view placeholder,
                                                          const MachineVars& variables) {
    // The name ends at the first ':', so the specifier may itself begin with ':' as a fill, as in
    // "{os::>8}".
    const std::size_t colon = placeholder.find(':');
    const std::string_view name = placeholder.substr(0, colon);
    if (name.empty()) {
        return fill_error(Kind::Invalid, "must specify identifier");
    }
    // The specifier is parsed before the name is looked up, so a bad specifier on an unknown name
    // reports the specifier error.
    const auto specifier =
        parse_specifier(colon == std::string_view::npos ? "" : placeholder.substr(colon + 1));
    if (!specifier) {
        return Unexpected(specifier.error());
    }
    const auto found = variables.find(name);
    if (found == variables.end()) {
        return fill_error(Kind::KeyError, fmt::format("Invalid key: {}", name));
    }
    return append_formatted(out, found->second, *specifier);
}

// The last return covers values outside the enumerators, which the switch does not catch.
std::string_view kind_name(Kind kind) {
    switch (kind) {
    case Kind::Invalid:
        return "Invalid";
    case Kind::KeyError:
        return "KeyError";
    case Kind::TypeError:
        return "TypeError";
    }
    return "Invalid";
}

} // namespace

std::string to_string(const TemplateFillError& error) {
    return fmt::format("{}({})", kind_name(error.kind), quarnel::quoted(error.message));
}

std::expected<std::string, TemplateFillError> fill_template(std::string_view text,
                                                            const MachineVars& variables) {
    constexpr std::string_view k_single_close = "Single '}' encountered in format string";
    std::string out;
    std::optional<std::size_t> open; // where the current placeholder's '{' is
    // Set by a '}' outside a placeholder. Only a second '}' right after it makes a literal brace.
    bool close_pending = false;
    // Braces are ASCII and never part of a multi-byte UTF-8 sequence, so walking
    // bytes meets the same braces as walking characters.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "{{" becomes a literal brace only when the second '{' directly follows the first. Any
        // other '{' inside an open placeholder fails, so "{a{b}}" is refused.
        if (c == '{') {
            if (!open) {
                open = i;
            } else if (*open + 1 == i) {
                out += '{';
                open.reset();
            } else {
                return fill_error(Kind::Invalid, "extra { found");
            }
        } else if (c == '}') {
            // Inside a placeholder '}' closes it, so "}}" collapses only outside one: "a}}b" gives
            // "a}b", while "a}b" fails at 'b'.
            if (close_pending) {
                out += '}';
                close_pending = false;
            } else if (!open) {
                close_pending = true;
            } else {
                const auto appended =
                    append_placeholder(out, text.substr(*open + 1, i - *open - 1), variables);
                if (!appended) {
                    return Unexpected(appended.error());
                }
                open.reset();
            }
        } else if (close_pending) {
            return fill_error(Kind::Invalid, std::string(k_single_close));
        } else if (!open) {
            out += c;
        }
    }
    // A trailing lone '}' and an unclosed '{' can only be detected once the loop has ended.
    if (close_pending) {
        return fill_error(Kind::Invalid, std::string(k_single_close));
    }
    if (open) {
        return fill_error(Kind::Invalid, "Expected '}' before end of string");
    }
    return out;
}

} // namespace quarnel::definition
