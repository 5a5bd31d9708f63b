#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarnel::test {

// Deterministic bytes that vary along the data, so a chunk lost, repeated or
// reordered changes the digest.
std::string pattern_bytes(std::size_t size);

// SHA-256 of bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The permission bits of a file (following links), or 0 when it cannot be read.
mode_t mode_of(const std::filesystem::path& path);

} // namespace quarnel::test
