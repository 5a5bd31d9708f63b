#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarnel {

// Diagnostic (quoted) form of a text: double quotes around it, with \" \\ \t \r
// \n \0 escaped, other non-printable characters as \u{hex}. Invalid UTF-8 bytes
// are shown as \x{2 hex digits}.
std::string quoted(std::string_view text);
std::string quoted(const std::filesystem::path& path);
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

// Plain form of a path: its bytes, with invalid UTF-8 replaced by U+FFFD.
std::string plain(const std::filesystem::path& path);
std::string plain_text(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes the UTF-8 sequence at text[i] into out; returns its length, or 0 when
// the bytes there are not a valid sequence (overlong forms and surrogates included).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out);

// Byte length of the character at text[i]; a byte that starts no valid
// sequence counts as a character of its own, so any input can be stepped through.
std::size_t utf8_char_length(std::string_view text, std::size_t i);

// Whether two texts are equal when ASCII letters are compared without regard to case.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

} // namespace quarnel
