/*
 * Tests the content sniffing of downloaded data: content_of classifies the first
 * k_content_head_size bytes by their magic numbers, first_text_line extracts a short readable line
 * from text such as an error page, and read_head reads that head from a descriptor. Archives are
 * built in memory by the support builders and compressors.
 */
#include <gtest/gtest.h>

#include <string>

#include "archive/content.hpp"
#include "support/archive_builder.hpp"
#include "support/decoder_input.hpp"
#include "support/temp_dir.hpp"

using namespace quarnel;
using namespace quarnel::test;
using archive::Content;

namespace {

// A byte view over the string's own storage; the string must outlive it.
std::span<const std::byte> bytes_of(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

} // namespace

TEST(Content, MagicNumbersOfEveryFormat) {
    const std::string tar = build_tar({file_entry("tool", "x")});
    // "ustar" starting at offset 257 marks a tar header even when the rest is text; one byte
    // earlier it is not recognized.
    const std::string text_tar = std::string(257, 'a') + "ustar";
    const std::pair<std::string, Content> cases[] = {
        {gzip_compress("x"), Content::gzip},
        {xz_compress("x"), Content::xz},
        {bzip2_compress("x"), Content::bzip2},
        {zstd_compress("x"), Content::zstd},
        {std::string("\x5e\x2a\x4d\x18\0\0\0\0", 8) + zstd_compress("x"), Content::zstd},
        {build_zip({file_entry("tool", "x")}), Content::zip},
        {build_zip({}), Content::zip}, // only the end record
        {tar, Content::tar},
        {build_tar({file_entry("tool", "x")}, TarFormat::gnu), Content::tar},
        {text_tar, Content::tar},
        {"BZh", Content::unknown}, // no block size digit
        {"BZhx", Content::unknown},
        {std::string("\x1f", 1), Content::unknown},
        {"<!DOCTYPE html>", Content::unknown},
        {"", Content::unknown},
        {std::string(256, 'a') + "ustar", Content::unknown},
    };
    for (const auto& [bytes, expected] : cases) {
        // Each input is cut to the head size, as read_head would deliver it.
        const auto head = bytes_of(bytes).first(std::min(bytes.size(), archive::k_content_head_size));
        EXPECT_EQ(archive::content_of(head), expected) << bytes.substr(0, 20);
    }
}

TEST(Content, FirstLineOfText) {
    // Leading blank lines and spaces are skipped and a trailing "\r" dropped; lines over 80
    // characters become 80 plus an ellipsis; data with NUL, control or invalid bytes, or only
    // whitespace, gives no line.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"<!DOCTYPE html>\n<html><body>Not Found</body></html>\n", "<!DOCTYPE html>"},
        {"\r\n  404 page not found\r\n", "404 page not found"},
        {"{\"error\": \"rate limited\"}", "{\"error\": \"rate limited\"}"},
        {std::string(100, 'x'), std::string(80, 'x') + "…"},
        {std::string(79, 'x') + "é and more", std::string(79, 'x') + "…"}, // never cut inside a character
        {"Fehlerseite für Benutzer", "Fehlerseite für Benutzer"},
        {std::string(510, 'x') + "\xc3",
         std::string(80, 'x') + "…"}, // a character cut by the end of the head
        {gzip_compress("hello"), std::nullopt},
        {std::string("text\0more", 9), std::nullopt},
        {"bell\x07", std::nullopt},
        {"\xff\xfe", std::nullopt},
        {"   \n\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(archive::first_text_line(bytes_of(bytes)), expected) << bytes.substr(0, 20);
    }
}

TEST(Content, HeadIsReadWithoutMovingTheOffset) {
    TempDir dir;
    const std::string data = std::string(600, 'a') + "tail";
    const Fd fd = open_bytes(dir, data);
    // The offset is moved off the start first, so the later check shows read_head leaves it at 3.
    ASSERT_EQ(::lseek(fd.get(), 3, SEEK_SET), 3);
    const auto head = archive::read_head(fd.get());
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->size(), archive::k_content_head_size);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 3);
    const Fd small = open_bytes(dir, "abc");
    // A file shorter than the head size gives a head of just its 3 bytes, not an error.
    const auto short_head = archive::read_head(small.get());
    ASSERT_TRUE(short_head);
    EXPECT_EQ(short_head->size(), 3u);
}
