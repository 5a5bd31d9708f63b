#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quarnel::definition {

// The highest permission bits a definition may ask for (the file type bits
// above them are not the definition's to set).
constexpr std::uint32_t k_max_perms = 07777;

// The hexadecimal digits of a checksum value: without a leading "sha256:"
// (any letter case), which values may carry.
std::string_view checksum_digits(std::string_view value);

// Every value must be 64 hexadecimal digits after the optional prefix, so a
// typing slip stops the run before a download instead of looking like a
// mismatch afterwards. Error: `checksum value for key "{key}" should be 64
// hexadecimal digits (optionally after "sha256:"), found "{value}"`, both in
// quoted form.
Status check_checksum_values(const std::map<std::string, std::string>& values);

// Permission bits above 0o7777. Error: "invalid value: integer `{n}`, expected
// permission bits (at most 0o7777)".
Status check_perms_range(std::uint32_t perms);

// A perms value written in decimal whose digits (three or more) are all octal
// digits was almost certainly meant as octal: a warn record shows the bits it
// sets and the 0o form. Nothing for other values.
void warn_if_octal_meant(std::uint32_t perms);

} // namespace quarnel::definition
