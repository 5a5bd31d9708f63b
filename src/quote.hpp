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

} // namespace quarnel
