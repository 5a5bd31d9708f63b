/*
 * Checks archive::make_decoder for every compression format by compressing known data with the
 * support helpers, decoding it through decode_all, and comparing either the text or the exact
 * error string. decode_all is the shared driver for every test. It reads the decoder in fixed-size
 * pieces until a zero count, then requires a second read to return zero too. The tests cover round
 * trips larger than the decoder's buffers, empty payloads, concatenated streams, padding and
 * trailing bytes, and truncation and corruption. Two more tests cover the helpers that map file
 * names and extensions to a Compression value.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "archive/decoder.hpp"
#include "support/archive_builder.hpp"
#include "support/decoder_input.hpp"
#include "support/temp_dir.hpp"

using namespace quarnel;
using namespace quarnel::test;
using archive::Compression;

namespace {

// One row of the format table: a label used in failure messages, the Compression passed to
// make_decoder, and the compressor that produces matching input.
struct Format {
    const char* name;
    Compression compression;
    std::function<std::string(std::string_view)> compress;
};

// Most tests loop over these five rows. The plain row returns its input unchanged, so
// Compression::none must pass the same round-trip, empty and concatenation checks as the real
// formats.
const Format k_formats[] = {
    {"gzip", Compression::gzip, gzip_compress},
    {"xz", Compression::xz, xz_compress},
    {"bzip2", Compression::bzip2, bzip2_compress},
    {"zstd", Compression::zstd, zstd_compress},
    {"plain", Compression::none, [](std::string_view data) { return std::string(data); }},
};

// Reads everything through reads of `piece` bytes; the error text on failure.
Result<std::string> decode_all(Compression compression, const std::string& compressed,
                               std::size_t piece = 4096) {
    // open_bytes is given this directory, and as a local it lasts until the last read below has
    // returned.
    TempDir dir;
    auto decoder = archive::make_decoder(compression, open_bytes(dir, compressed));
    // A decoder that cannot be created is reported through the same error result as a failing
    // read, so callers compare one text either way.
    if (!decoder) {
        return fail(decoder.error());
    }
    std::string out;
    // The piece size caps what each read may return; with a piece of 1, every read yields at most
    // one byte.
    std::vector<std::byte> buffer(piece);
    for (;;) {
        auto count = (*decoder)->read(buffer);
        if (!count) {
            return fail(count.error());
        }
        // A zero count is the end of the data; a non-zero count is appended and the loop reads
        // again.
        if (*count == 0) {
            // The end is sticky.
            auto again = (*decoder)->read(buffer);
            // A second read that errors or returns bytes fails the whole decode. Every test
            // therefore also checks that the end is reported again.
            if (!again || *again != 0) {
                return fail("read after the end did not report the end again");
            }
            return out;
        }
        // Only the first *count bytes are new; the rest of the buffer may still hold bytes from an
        // earlier read.
        out.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
}

// Builds 200 KiB of pseudo-random bytes followed by 20000 numbered lines. The lines are 29 bytes
// plus the digits each, over half a megabyte of text in all.
std::string sample_data() {
    // Poorly compressible bytes make the compressed input exceed the decoder's
    // input buffer; the repeated text makes the output far exceed it.
    std::string data = pseudo_random_bytes(200 * 1024, 7);
    for (int i = 0; i < 20000; ++i) {
        data += "line " + std::to_string(i) + " of a compressible tail\n";
    }
    return data;
}

} // namespace

TEST(Decode, RoundTripOfDataLargerThanTheBuffers) {
    const std::string data = sample_data();
    for (const Format& format : k_formats) {
        const std::string compressed = format.compress(data);
        // The 128 KiB floor guards the premise stated in sample_data. If a compressor shrank the
        // sample below it, the input would no longer be larger than the decoder's input buffer.
        ASSERT_GT(compressed.size(), 128u * 1024) << format.name;
        // Three read sizes: 1 byte, 4096 bytes and 1 MiB (1 << 20).
        for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
            if (piece == 1 && format.compression != Compression::gzip) {
                continue; // byte-wise reads are slow; once is enough to show they work
            }
            // Byte-wise runs compress and expect back only the first 3000 bytes of the sample, not
            // the whole compressed sample.
            const std::string input = piece == 1 ? format.compress(data.substr(0, 3000)) : compressed;
            auto decoded = decode_all(format.compression, input, piece);
            ASSERT_TRUE(decoded) << format.name << ": " << decoded.error();
            EXPECT_EQ(*decoded, piece == 1 ? data.substr(0, 3000) : data)
                << format.name << " piece " << piece;
        }
    }
}

// Compressing an empty string must decode to an empty result with a repeated clean end, not to an
// error about missing data.
TEST(Decode, EmptyPayloadIsACleanEnd) {
    for (const Format& format : k_formats) {
        auto decoded = decode_all(format.compression, format.compress(""));
        ASSERT_TRUE(decoded) << format.name << ": " << decoded.error();
        EXPECT_EQ(*decoded, "") << format.name;
    }
}

// After one stream ends, the decoder must go on to the next stream in the same input instead of
// stopping.
TEST(Decode, ConcatenatedStreamsAreDecodedWhole) {
    const std::string big = sample_data();
    for (const Format& format : k_formats) {
        // Three streams, one of them empty, one larger than the input buffer.
        const std::string input =
            format.compress("first member\n") + format.compress("") + format.compress(big);
        auto decoded = decode_all(format.compression, input);
        ASSERT_TRUE(decoded) << format.name << ": " << decoded.error();
        // Comparing with == inside EXPECT_TRUE reports only the format name on failure, not the
        // two large strings.
        EXPECT_TRUE(*decoded == "first member\n" + big) << format.name;
    }
}

// Each case gives an input and either the decoded text or the exact error text expected for it.
TEST(Decode, PaddingAndWhatFollowsTheLastStream) {
    struct Case {
        const char* what;
        Compression compression;
        std::string input;
        Result<std::string> expected;
    };
    const std::string gz = gzip_compress("data");
    const std::string xz = xz_compress("data");
    const std::string bz = bzip2_compress("data");
    const std::string zst = zstd_compress("data");
    const std::string zeros(1000, '\0');
    const Case cases[] = {
        // gzip passes over zero bytes after a member, as the gzip tool does.
        {"gzip zeros", Compression::gzip, gz + zeros, "data"},
        {"gzip zeros then a member", Compression::gzip, gz + zeros + gz,
         fail("trailing garbage after gzip stream")},
        {"gzip garbage", Compression::gzip, gz + "garbage", fail("invalid gzip header")},
        {"gzip second member cut", Compression::gzip, gz + gz.substr(0, gz.size() - 3),
         fail("unexpected end of gzip stream")},
        // xz allows stream padding in multiples of four zero bytes only.
        {"xz padding", Compression::xz, xz + std::string(8, '\0') + xz, "datadata"},
        {"xz odd padding", Compression::xz, xz + std::string(3, '\0'), fail("lzma data error")},
        {"xz garbage", Compression::xz, xz + "garbage! garbage!", fail("lzma data error")},
        {"bzip2 garbage", Compression::bzip2, bz + "garbage", fail("bzip2: bz2 header missing")},
        {"bzip2 second stream cut", Compression::bzip2, bz + bz.substr(0, bz.size() - 2),
         fail("decompression not finished but EOF reached")},
        {"zstd garbage", Compression::zstd, zst + "garbage!", fail("zstd: Unknown frame descriptor")},
        {"zstd second frame cut", Compression::zstd, zst + zst.substr(0, zst.size() - 1),
         fail("unexpected end of zstd stream")},
        // A skippable frame (magic 0x184D2A50, 4 bytes of content) between two frames.
        {"zstd skippable frame", Compression::zstd,
         zst + std::string("\x50\x2a\x4d\x18\x04\0\0\0abcd", 12) + zst, "datadata"},
    };
    // shown turns a Result into one string starting with data or error. A case that gets text
    // where it expected an error, or the reverse, then shows both sides in one EXPECT_EQ.
    for (const Case& c : cases) {
        const auto shown = [](const Result<std::string>& r) {
            return r ? "data " + *r : "error " + r.error();
        };
        EXPECT_EQ(shown(decode_all(c.compression, c.input)), shown(c.expected)) << c.what;
    }
}

// Every cut of a valid stream must be an error; none may end cleanly with shorter output.
TEST(Decode, TruncatedStreamsFailInsteadOfEndingCleanly) {
    struct Case {
        Compression compression;
        std::string input;
        std::string error;
    };
    const std::string data = sample_data();
    const std::string gz = gzip_compress(data);
    const std::string xz = xz_compress(data);
    const std::string bz = bzip2_compress(data);
    const std::string zst = zstd_compress(data);
    // Each format is cut to nothing, to a few header bytes, to half, and to all but its last
    // bytes. For gzip, dropping 4 bytes removes exactly the length field of the trailer.
    const Case cases[] = {
        {Compression::gzip, "", "invalid gzip header"},
        {Compression::gzip, gz.substr(0, 5), "invalid gzip header"},
        {Compression::gzip, gz.substr(0, gz.size() / 2), "unexpected end of gzip stream"},
        {Compression::gzip, gz.substr(0, gz.size() - 4), "unexpected end of gzip stream"}, // no length
        {Compression::xz, "", "premature eof"},
        {Compression::xz, xz.substr(0, 6), "premature eof"},
        {Compression::xz, xz.substr(0, xz.size() / 2), "premature eof"},
        {Compression::xz, xz.substr(0, xz.size() - 1), "premature eof"},
        {Compression::bzip2, "", "decompression not finished but EOF reached"},
        {Compression::bzip2, bz.substr(0, 3), "decompression not finished but EOF reached"},
        {Compression::bzip2, bz.substr(0, bz.size() / 2), "decompression not finished but EOF reached"},
        {Compression::bzip2, bz.substr(0, bz.size() - 1), "decompression not finished but EOF reached"},
        {Compression::zstd, "", "unexpected end of zstd stream"},
        {Compression::zstd, zst.substr(0, 3), "unexpected end of zstd stream"},
        {Compression::zstd, zst.substr(0, zst.size() / 2), "unexpected end of zstd stream"},
        {Compression::zstd, zst.substr(0, zst.size() - 1), "unexpected end of zstd stream"},
    };
    for (const Case& c : cases) {
        auto decoded = decode_all(c.compression, c.input);
        // error() is read only once the result is known to be a failure, so the first clean decode
        // stops the test.
        ASSERT_FALSE(decoded) << "input of " << c.input.size() << " bytes decoded cleanly";
        EXPECT_EQ(decoded.error(), c.error) << "input of " << c.input.size() << " bytes";
    }
}

TEST(Decode, CorruptStreamsReportTheDecodersTexts) {
    struct Case {
        const char* what;
        Compression compression;
        std::string input;
        std::string error;
    };
    const std::string data = sample_data();
    // damaged returns a copy with the bits of mask flipped at offset at. A mask of 0xFF inverts a
    // whole magic byte, while 0x01 flips only its lowest bit.
    auto damaged = [](std::string bytes, std::size_t at, unsigned char mask) {
        bytes[at] = static_cast<char>(bytes[at] ^ mask);
        return bytes;
    };
    const std::string gz = gzip_compress(data);
    const std::string xz = xz_compress(data);
    const std::string bz = bzip2_compress(data);
    // A gzip member starts with a 10-byte header whose byte 2 is the method, and it ends with a
    // 4-byte CRC-32 and a 4-byte length. So size - 8 lands in the CRC and size - 1 in the length,
    // and both report the same checksum text.
    const Case cases[] = {
        {"gzip magic", Compression::gzip, damaged(gz, 0, 0xFF), "invalid gzip header"},
        {"gzip method", Compression::gzip, damaged(gz, 2, 0x01), "invalid gzip header"},
        // The first block's type bits set to the reserved value 3.
        {"deflate block type", Compression::gzip, damaged(gz, 10, 0x06), "corrupt deflate stream"},
        {"gzip crc", Compression::gzip, damaged(gz, gz.size() - 8, 0x01),
         "corrupt gzip stream does not have a matching checksum"},
        {"gzip length", Compression::gzip, damaged(gz, gz.size() - 1, 0x01),
         "corrupt gzip stream does not have a matching checksum"},
        {"xz magic", Compression::xz, damaged(xz, 0, 0xFF), "corrupt xz stream"},
        {"xz data", Compression::xz, damaged(xz, xz.size() / 2, 0x10), "lzma data error"},
        {"bzip2 magic", Compression::bzip2, damaged(bz, 0, 0xFF), "bzip2: bz2 header missing"},
        {"bzip2 data", Compression::bzip2, damaged(bz, bz.size() / 2, 0x10), "bzip2: invalid data"},
        {"tar under a gzip name", Compression::gzip, build_tar({file_entry("tool", "x")}),
         "invalid gzip header"},
        {"xz under a gzip name", Compression::gzip, xz, "invalid gzip header"},
        {"gzip under an xz name", Compression::xz, gz, "corrupt xz stream"},
        {"gzip under a bzip2 name", Compression::bzip2, gz, "bzip2: bz2 header missing"},
        {"zstd magic", Compression::zstd, damaged(zstd_compress(data), 0, 0xFF),
         "zstd: Unknown frame descriptor"},
        {"zstd checksum", Compression::zstd,
         damaged(zstd_compress(data), zstd_compress(data).size() - 1, 0x10),
         "zstd: Restored data doesn't match checksum"},
        {"gzip under a zstd name", Compression::zstd, gz, "zstd: Unknown frame descriptor"},
    };
    // Each damaged input must fail with exactly the listed text; cases with a mismatched format
    // also pin which decoder's wording appears.
    for (const Case& c : cases) {
        auto decoded = decode_all(c.compression, c.input);
        ASSERT_FALSE(decoded) << c.what << " decoded cleanly";
        EXPECT_EQ(decoded.error(), c.error) << c.what;
    }
}

// Matching ignores case and takes only a bare extension. tar.gz, the longer words zstd and gzip,
// and bz all map to nothing, even though tbz is known.
TEST(Decode, ExtensionsSelectDecodersIgnoringCase) {
    const std::pair<const char*, Compression> known[] = {
        {"tar", Compression::none},  {"gz", Compression::gzip},    {"tgz", Compression::gzip},
        {"xz", Compression::xz},     {"txz", Compression::xz},     {"bz2", Compression::bzip2},
        {"tbz", Compression::bzip2}, {"tbz2", Compression::bzip2}, {"zst", Compression::zstd},
        {"tzst", Compression::zstd}, {"GZ", Compression::gzip},    {"TZst", Compression::zstd},
        {"TAR", Compression::none},
    };
    for (const auto& [extension, compression] : known) {
        EXPECT_EQ(archive::compression_for_extension(extension), compression) << extension;
    }
    for (const char* other : {"zip", "bz", "zstd", "tar.gz", "gzip", "7z", ""}) {
        EXPECT_EQ(archive::compression_for_extension(other), std::nullopt) << other;
    }
}

// Returns the text after the last dot, keeping its case. A trailing dot gives an empty extension,
// while no dot at all, or a name whose only dot is its first character, gives none.
TEST(Decode, FileNameExtension) {
    using archive::file_name_extension;
    EXPECT_EQ(file_name_extension("tool-1.0.tar.gz"), "gz");
    EXPECT_EQ(file_name_extension("tool.TGZ"), "TGZ");
    EXPECT_EQ(file_name_extension("tool."), "");
    EXPECT_EQ(file_name_extension("tool"), std::nullopt);
    EXPECT_EQ(file_name_extension(".gz"), std::nullopt);
    EXPECT_EQ(file_name_extension(""), std::nullopt);
}
