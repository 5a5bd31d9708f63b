/*
 * Recognises what a downloaded file is from its leading bytes and relates that to the decoders.
 * read_head reads up to k_content_head_size bytes by offset, content_of tests them against each
 * format's magic in a fixed order, compression_of and content_for map between Content and
 * Compression, and content_description gives the wording. first_text_line gives the first line of
 * a head that reads as text.
 */
#include "archive/content.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/io.hpp"
#include "base/text.hpp"

namespace quarnel::archive {

namespace {

// True when magic appears at offset at; a head too short to hold it all never matches, so a short
// file falls through to unknown.
bool starts_with(std::span<const std::byte> head, std::initializer_list<unsigned> magic, std::size_t at = 0) {
    if (head.size() < at + magic.size()) {
        return false;
    }
    std::size_t i = at;
    for (const unsigned byte : magic) {
        if (std::to_integer<unsigned>(head[i++]) != byte) {
            return false;
        }
    }
    return true;
}

struct Known {
    Content content;
    std::string_view description;
};

constexpr std::array k_known = {
    Known{Content::unknown, "data of no known format"},
    Known{Content::tar, "a plain tar archive"},
    Known{Content::gzip, "a gzip stream"},
    Known{Content::xz, "an xz stream"},
    Known{Content::bzip2, "a bzip2 stream"},
    Known{Content::zstd, "a zstd stream"},
    Known{Content::zip, "a zip archive"},
};

} // namespace

Content content_of(std::span<const std::byte> head) {
    if (starts_with(head, {0x1f, 0x8b})) {
        return Content::gzip;
    }
    if (starts_with(head, {0xfd, '7', 'z', 'X', 'Z', 0x00})) {
        return Content::xz;
    }
    if (starts_with(head, {'B', 'Z', 'h'}) && head.size() > 3 && std::to_integer<char>(head[3]) >= '1' &&
        std::to_integer<char>(head[3]) <= '9') {
        return Content::bzip2;
    }
    if (starts_with(head, {0x28, 0xb5, 0x2f, 0xfd})) {
        return Content::zstd;
    }
    // A skippable zstd frame may come first (its magic is 0x184D2A5? little-endian).
    if (head.size() >= 4 && (std::to_integer<unsigned>(head[0]) & 0xf0) == 0x50 &&
        starts_with(head, {0x2a, 0x4d, 0x18}, 1)) {
        return Content::zstd;
    }
    if (starts_with(head, {'P', 'K', 0x03, 0x04}) || starts_with(head, {'P', 'K', 0x05, 0x06})) {
        return Content::zip;
    }
    // This needs a head of at least 262 bytes, so a shorter file is never taken for tar.
    if (starts_with(head, {'u', 's', 't', 'a', 'r'}, 257)) {
        return Content::tar;
    }
    return Content::unknown;
}

std::string_view content_description(Content content) {
    for (const Known& known : k_known) {
        if (known.content == content) {
            return known.description;
        }
    }
    // Fallback for a value outside the table; entry 0 is the unknown one.
    return k_known[0].description;
}

std::optional<Compression> compression_of(Content content) {
    switch (content) {
    case Content::tar:
        return Compression::none;
    case Content::gzip:
        return Compression::gzip;
    case Content::xz:
        return Compression::xz;
    case Content::bzip2:
        return Compression::bzip2;
    case Content::zstd:
        return Compression::zstd;
    case Content::zip:
    // zip and unknown content have no Compression value.
    case Content::unknown:
        break;
    }
    return std::nullopt;
}

Content content_for(Compression compression) {
    switch (compression) {
    case Compression::none:
        return Content::tar;
    case Compression::gzip:
        return Content::gzip;
    case Compression::xz:
        return Content::xz;
    case Compression::bzip2:
        return Content::bzip2;
    case Compression::zstd:
        return Content::zstd;
    }
    // Reached only for a value outside the enumerators.
    return Content::unknown;
}

std::optional<std::string> first_text_line(std::span<const std::byte> head) {
    std::string text(reinterpret_cast<const char*>(head.data()), head.size());
    // A multi-byte character cut off by the end of the head is still text.
    while (!text.empty() && !is_valid_utf8(text) && text.size() + 4 > head.size()) {
        text.pop_back();
    }
    if (text.empty() || !is_valid_utf8(text)) {
        return std::nullopt;
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Any control byte other than tab, CR and LF, and DEL below, marks the head as binary; NUL
        // bytes are caught here.
        if (byte < 0x20 && c != '\t' && c != '\r' && c != '\n') {
            return std::nullopt;
        }
        if (byte == 0x7f) {
            return std::nullopt;
        }
    }
    // Leading blank lines say nothing about what the page is.
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return std::nullopt;
    }
    // With no line break, find_first_of gives npos and substr takes the rest of the text.
    std::string line = text.substr(begin, text.find_first_of("\r\n", begin) - begin);
    constexpr std::size_t k_limit = 80;
    // The limit counts bytes. The cut steps back over UTF-8 continuation bytes to the start of a
    // character, which is then left out: if byte 80 is the second byte of a two-byte character,
    // cut becomes 79.
    if (line.size() > k_limit) {
        std::size_t cut = k_limit;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) {
            --cut; // never inside a character
        }
        line = line.substr(0, cut) + "…";
    }
    return line;
}

Result<std::vector<std::byte>> read_head(int fd) {
    std::vector<std::byte> head(k_content_head_size);
    std::size_t filled = 0;
    // pread at the running offset leaves the file's own offset unchanged; a short read is
    // continued, EINTR is retried, and end of file stops early.
    while (filled < head.size()) {
        const ssize_t count =
            ::pread(fd, head.data() + filled, head.size() - filled, static_cast<off_t>(filled));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    // A file shorter than the head size gives a shorter head, and an empty file gives an empty
    // one.
    head.resize(filled);
    return head;
}

} // namespace quarnel::archive
