/*
 * Checks values read from a definition before anything is downloaded or installed. Checksum values
 * must be 64 hexadecimal digits after an optional "sha256:" prefix in any letter case, and
 * permission bits must not exceed 0o7777. A decimal perms value written only with octal digits
 * triggers a warning instead of an error. The unnamed-namespace helpers handle the prefix test and
 * the "rwx" rendering that the warning uses.
 */
#include "definition/checks.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quarnel::definition {

namespace {

constexpr std::string_view k_prefix = "sha256:";
constexpr std::size_t k_sha256_hex_digits = 64;

// Only the text side is lowered, so the prefix must be given in lowercase: "SHA256:" in the text
// matches k_prefix.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// "rwxr-xr-x" for the low nine bits.
std::string symbolic(std::uint32_t perms) {
    std::string text;
    // Shifts 6, 3 and 0 walk owner, group and other, and only bits 4, 2 and 1 of each are tested,
    // so anything above the low nine bits is ignored: 0755 gives "rwxr-xr-x".
    for (int shift = 6; shift >= 0; shift -= 3) {
        const std::uint32_t bits = perms >> shift;
        text += (bits & 4) != 0 ? 'r' : '-';
        text += (bits & 2) != 0 ? 'w' : '-';
        text += (bits & 1) != 0 ? 'x' : '-';
    }
    return text;
}

} // namespace

std::string_view checksum_digits(std::string_view value) {
    return starts_with_ci(value, k_prefix) ? value.substr(k_prefix.size()) : value;
}

Status check_checksum_values(const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        const std::string_view digits = checksum_digits(value);
        const bool hexadecimal = std::ranges::all_of(
            digits, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
        // The map is visited in key order and the first bad value stops the check, so only that
        // key is reported.
        if (digits.size() != k_sha256_hex_digits || !hexadecimal) {
            return fail(fmt::format(
                "checksum value for key {} should be 64 hexadecimal digits (optionally after \"sha256:\"), "
                "found {}",
                quarnel::quoted(key), quarnel::quoted(value)));
        }
    }
    return {};
}

Status check_perms_range(std::uint32_t perms) {
    if (perms > k_max_perms) {
        return fail(
            fmt::format("invalid value: integer `{}`, expected permission bits (at most 0o7777)", perms));
    }
    return {};
}

void warn_if_octal_meant(std::uint32_t perms) {
    const std::string digits = std::to_string(perms);
    // Values under three digits, such as 7 or 64, and any value with an 8 or 9, such as 789, pass
    // silently.
    if (digits.size() < 3 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
        return;
    }
    // For perms = 755, reading "755" in base 8 gives 493 (0o755, "rwxr-xr-x"), while 755 itself is
    // 0o1363, whose low nine bits print as "-wxrw--wx".
    const auto meant = static_cast<std::uint32_t>(std::stoul(digits, nullptr, 8));
    QLOG(warn, "quarnel::config",
         "perms = {0} is a decimal number and sets the bits 0o{1:o} ({2}); for {3} write perms = 0o{0}",
         digits, perms, symbolic(perms & 0777), symbolic(meant & 0777));
}

} // namespace quarnel::definition
