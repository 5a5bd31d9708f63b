/*
 * UTF-8 helpers that rest on decode_utf8, which checks one sequence at a time and reports 0 for
 * anything invalid. quoted escapes quotes, backslashes, common control characters and
 * non-printable code points, and shows each invalid byte as \xHH. plain_text keeps valid sequences
 * and replaces each invalid byte with U+FFFD. is_valid_utf8 and utf8_char_length use the same
 * decoder, so all of them agree on what is valid.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace quarnel {

namespace {

bool is_printable(char32_t cp) {
    // C0 controls, DEL and the C1 range are rejected first; the list and ranges below reject
    // further code points, including everything from 0xE0000 up.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
        return false;
    }
    switch (cp) {
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
        return false;
    default:
        break;
    }
    if ((cp >= 0x600 && cp <= 0x605) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
        (cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) ||
        (cp >= 0xFFFE && cp <= 0xFFFF) || cp >= 0xE0000) {
        return false;
    }
    return true;
}

} // namespace

std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // i must be below text.size(); out is left unchanged whenever 0 is returned.
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    // The lead byte's high bits give the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx
    // four; a continuation byte, or 0xF8 and above, starts no sequence.
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, cp = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, cp = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, cp = b0 & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // minimum rejects overlong forms; for example, C0 80 decodes to 0, which is below 0x80. The
    // other tests reject values past U+10FFFF (lead bytes F5 to F7) and UTF-16 surrogates.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    out = cp;
    return length;
}

void append_utf8(std::string& out, char32_t cp) {
    // The value is not checked; for example, U+00E9 becomes C3 A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // std::ranges::equal is false for texts of different length, and each character reaches
    // tolower as unsigned char, as tolower requires.
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::size_t utf8_char_length(std::string_view text, std::size_t i) {
    char32_t ignored = 0;
    // Returning at least 1 keeps loops that step by this length moving past invalid bytes.
    return std::max<std::size_t>(decode_utf8(text, i, ignored), 1);
}

bool is_valid_utf8(std::string_view bytes) {
    char32_t cp = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = decode_utf8(bytes, i, cp);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = decode_utf8(text, i, cp);
        if (length == 0) {
            // Each invalid byte is shown on its own and decoding resumes at the next byte, so a
            // lone 0xFF becomes \xFF.
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        i += length;
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (is_printable(cp)) {
                append_utf8(out, cp);
            } else {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
            }
        }
    }
    out += '"';
    return out;
}

std::string quoted(const std::filesystem::path& path) { return quoted(std::string_view(path.native())); }

std::string plain_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t cp = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = decode_utf8(bytes, i, cp);
        if (length == 0) {
            // Each invalid byte becomes one U+FFFD of three bytes, so "a\xFFb" turns into a,
            // U+FFFD, b.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string plain(const std::filesystem::path& path) { return plain_text(path.native()); }

} // namespace quarnel
