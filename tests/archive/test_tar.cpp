/*
 * Tests TarReader on tar images built by build_tar and compressed, mostly with gzip, listing each
 * entry's path and data through list_compressed. The reader is pulled with next_entry until it
 * yields no path, and each entry's data is drained with read_data until a zero count. The first
 * error along the way becomes the result. Cases cover ustar, GNU long-name and pax headers,
 * archives with and without an end marker, damaged headers and data, and decoder errors that must
 * reach the caller with their text unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "archive/decoder.hpp"
#include "archive/tar.hpp"
#include "base/error.hpp"
#include "support/archive_builder.hpp"
#include "support/decoder_input.hpp"
#include "support/temp_dir.hpp"

using namespace quarnel;
using namespace quarnel::test;
using archive::Compression;

namespace {

// Path and full data of one entry; the defaulted == lets whole listings be compared with
// EXPECT_EQ.
struct Listed {
    std::string path;
    std::string data;
    bool operator==(const Listed&) const = default;
};

// Prints only the size of the data, so a failed comparison involving large entries stays readable.
std::ostream& operator<<(std::ostream& out, const Listed& listed) {
    return out << "{" << listed.path << ", " << listed.data.size() << " bytes}";
}

// Every entry of a compressed tar with its data, or the first error.
Result<std::vector<Listed>> list_compressed(const std::string& compressed,
                                            Compression compression = Compression::gzip) {
    // decoder_over is given this directory, which stays in scope until the listing is finished.
    TempDir dir;
    auto reader = archive::TarReader::open(decoder_over(dir, compressed, compression));
    if (!reader) {
        return fail(reader.error());
    }
    std::vector<Listed> listed;
    // 1000 bytes is not a multiple of the 512-byte tar block, so data reads do not line up with
    // block boundaries.
    std::vector<std::byte> buffer(1000);
    for (;;) {
        auto path = reader->next_entry();
        if (!path) {
            return fail(path.error());
        }
        // A successful result holding no path marks the end of the archive.
        if (!*path) {
            return listed;
        }
        // Entries for which read_data returns nothing, such as directories and links, keep empty
        // data.
        Listed entry{**path, {}};
        for (;;) {
            auto count = reader->read_data(buffer);
            if (!count) {
                return fail(count.error());
            }
            if (*count == 0) {
                break;
            }
            entry.data.append(reinterpret_cast<const char*>(buffer.data()), *count);
        }
        listed.push_back(std::move(entry));
    }
}

// Wraps the tar in gzip, so the reader is fed by a decoder here too.
Result<std::vector<Listed>> list_entries(const std::string& tar) {
    return list_compressed(gzip_compress(tar));
}

} // namespace

TEST(TarReader, YieldsFullPathsOfEveryHeaderForm) {
    const std::string long_component(150, 'n');
    // 80 + 1 + 60 = 141 bytes is too long for the 100-byte ustar name field alone, so the path
    // must be split across the prefix and name fields.
    const std::string ustar_split = std::string(80, 'p') + "/" + std::string(60, 'q'); // prefix + name
    const std::string big = pseudo_random_bytes(150 * 1024, 3);
    struct Case {
        TarFormat format;
        std::vector<TarEntry> entries;
        std::vector<Listed> expected;
    };
    // Paths come back exactly as stored: the reader keeps a leading ./, a leading slash and
    // doubled slashes as they are.
    const Case cases[] = {
        {TarFormat::ustar,
         {file_entry("./tool", "dot"), file_entry("/usr/bin/tool", "abs"), file_entry("bin//tool", "double"),
          directory_entry("dir/"), symlink_entry("link", "tool"), file_entry(ustar_split, "split"),
          file_entry("big", big)},
         {{"./tool", "dot"},
          {"/usr/bin/tool", "abs"},
          {"bin//tool", "double"},
          {"dir/", ""},
          {"link", ""},
          {ustar_split, "split"},
          {"big", big}}},
        {TarFormat::gnu,
         {file_entry("d/" + long_component, "gnu long"), hardlink_entry("hard", "d/" + long_component)},
         {{"d/" + long_component, "gnu long"}, {"hard", ""}}},
        {TarFormat::pax,
         {file_entry("d/" + long_component, "pax long"), file_entry("dir/caf\xC3\xA9", "utf8")},
         {{"d/" + long_component, "pax long"}, {"dir/caf\xC3\xA9", "utf8"}}},
    };
    for (const Case& c : cases) {
        const std::string tar = build_tar(c.entries, c.format);
        // These checks confirm the builder really wrote a long-name record for the format, so each
        // case tests that header form and not a plain name.
        if (c.format == TarFormat::gnu) {
            ASSERT_NE(tar.find("././@LongLink"), std::string::npos);
        }
        if (c.format == TarFormat::pax) {
            ASSERT_NE(tar.find(" path=d/" + long_component), std::string::npos);
        }
        auto listed = list_entries(tar);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(*listed, c.expected) << "format " << static_cast<int>(c.format);
    }
}

TEST(TarReader, EndsAtTheStreamsEndOnABlockBoundary) {
    const std::vector<TarEntry> entries = {file_entry("a", "first"), file_entry("b", std::string(1024, 'x'))};
    const std::vector<Listed> expected = {{"a", "first"}, {"b", std::string(1024, 'x')}};
    // The archive from build_tar with false as its third argument must still list both entries
    // when the stream ends on a block boundary.
    auto unmarked = list_entries(build_tar(entries, TarFormat::ustar, false));
    ASSERT_TRUE(unmarked) << unmarked.error();
    EXPECT_EQ(*unmarked, expected);

    // An empty stream and two zero blocks (1024 bytes, the standard tar end marker) both list as
    // no entries.
    for (const std::string& empty : {std::string(), std::string(1024, '\0')}) {
        auto none = list_entries(empty);
        ASSERT_TRUE(none) << none.error();
        EXPECT_TRUE(none->empty());
    }
}

TEST(TarReader, DamagedArchivesFail) {
    // The first entry takes one header block plus six data blocks for its 3000 bytes (3072 bytes).
    // The second header therefore starts at block 7, offset 512 * 7, and its checksum field is at
    // offset 148 within that header.
    const std::string tar = build_tar({file_entry("a", std::string(3000, 'a')), file_entry("b", "second")});
    std::string bad_checksum = tar;
    bad_checksum[512 * 7 + 148] ^= 0x01; // second header's checksum field
    struct Case {
        const char* what;
        std::string tar;
    };
    // The cuts end mid-data at 1512 bytes, on a block boundary at 1536 bytes that is still inside
    // the 3000 data bytes, and 100 bytes into the second header at 3684.
    const Case cases[] = {
        {"cut inside data", tar.substr(0, 512 + 1000)},
        {"cut inside data at a block boundary", tar.substr(0, 512 * 3)},
        {"cut inside a header", tar.substr(0, 512 * 7 + 100)},
        {"header checksum", bad_checksum},
        {"not a tar archive", pseudo_random_bytes(4096)},
    };
    for (const Case& c : cases) {
        auto listed = list_entries(c.tar);
        EXPECT_FALSE(listed) << c.what;
    }
}

TEST(TarReader, DecodeErrorsKeepTheDecodersText) {
    const std::string tar =
        build_tar({file_entry("big", pseudo_random_bytes(300 * 1024)), file_entry("z", "z")});
    const std::string gz = gzip_compress(tar);
    std::string bad_crc = gz;
    // size - 8 is the first byte of the gzip CRC-32 trailer.
    bad_crc[gz.size() - 8] ^= 0x01;
    const std::pair<std::string, std::string> cases[] = {
        {gz.substr(0, gz.size() / 2), "unexpected end of gzip stream"},
        {bad_crc, "corrupt gzip stream does not have a matching checksum"},
        {std::string("not gzip at all"), "invalid gzip header"},
    };
    for (const auto& [input, error] : cases) {
        auto listed = list_compressed(input);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), error);
    }
}

TEST(TarReader, ChecksTheCompressedTrailerBeyondTheEndMarker) {
    // Tar writers pad archives to whole records; the reader needs nothing past the
    // end marker, but the compressed stream's check comes after the padding.
    const std::string padded = build_tar({file_entry("tool", "x")}) + std::string(256 * 1024, '\0');
    const std::string gz = gzip_compress(padded);
    std::string bad_crc = gz;
    bad_crc[gz.size() - 8] ^= 0x01;
    const std::string xz = xz_compress(padded);
    const std::tuple<std::string, Compression, std::string> cases[] = {
        {bad_crc, Compression::gzip, "corrupt gzip stream does not have a matching checksum"},
        {gz.substr(0, gz.size() - 4), Compression::gzip, "unexpected end of gzip stream"},
        {xz.substr(0, xz.size() - 10), Compression::xz, "premature eof"},
    };
    for (const auto& [input, compression, error] : cases) {
        auto listed = list_compressed(input, compression);
        ASSERT_FALSE(listed) << error;
        EXPECT_EQ(listed.error(), error);
    }
    // The undamaged stream lists its one entry, so the failures above come from the damaged
    // trailers and not from the padding.
    auto intact = list_compressed(gz);
    ASSERT_TRUE(intact) << intact.error();
    EXPECT_EQ(*intact, (std::vector<Listed>{{"tool", "x"}}));
}
