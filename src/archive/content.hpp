#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/decoder.hpp"
#include "base/error.hpp"

namespace quarnel::archive {

// What a download is by its first bytes, whatever its name says.
enum class Content { unknown, tar, gzip, xz, bzip2, zstd, zip };

// How many leading bytes detection looks at (a tar header's magic sits at 257).
inline constexpr std::size_t k_content_head_size = 512;

// The magic numbers: gzip 1f 8b, xz FD "7zXZ" 00, bzip2 "BZh" and a block size
// digit, zstd 28 B5 2F FD (and skippable frames 5? 2A 4D 18), zip "PK" 03 04
// or, for an empty archive, the end record "PK" 05 06, and tar "ustar" at
// offset 257.
Content content_of(std::span<const std::byte> head);

// "a gzip stream", "a zip archive", "a plain tar archive".
std::string_view content_description(Content content);

// The compression whose decoder reads this content (none for a plain tar);
// nullopt for zip and unknown content.
std::optional<Compression> compression_of(Content content);
Content content_for(Compression compression);

// The first line of head, shortened to 80 characters, when the bytes read as
// text (UTF-8 without control characters other than tab, CR and LF); nullopt
// for binary data and for an empty head.
std::optional<std::string> first_text_line(std::span<const std::byte> head);

// Up to k_content_head_size bytes from the start of the file, read without
// moving its offset. Errors: "{} (os error {})".
Result<std::vector<std::byte>> read_head(int fd);

} // namespace quarnel::archive
