/*
 * Tests the checksum helpers. Known-answer digests are checked both in memory and through
 * calculate_checksum on files, and digests built from pieces are compared with one-shot digests.
 * Further tests cover file sizes around a read boundary, the exact error text for a directory or a
 * missing file, hex formatting with case-insensitive comparison, and BackgroundSha256 under many
 * chunkings and when destroyed without finish().
 */
#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"
#include "utils.hpp"

using namespace quarnel;
using quarnel::test::TempDir;

namespace {

using test::sha256_hex;

// Bytes that differ along the file, so a chunk read twice or skipped changes the digest.
std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Byte i is (7i + i/251) mod 256. For example, bytes 0 and 1 are 0 and 7, and byte 251 is
        // 1758 mod 256 = 222. The i/251 term shifts the pattern every 251 bytes, so the 256-byte
        // cycle of 7i never repeats exactly.
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return data;
}

} // namespace

TEST(Utils, Sha256KnownAnswers) {
    struct Case {
        std::string message;
        std::string_view digest;
    };
    // The cases run from the empty message to a million bytes, and each is checked both as a
    // string and as a file.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.message), c.digest) << c.message.size() << " bytes";
        // The same file is overwritten for each case.
        test::write_file(dir / "file", c.message);
        const auto file_digest = utils::calculate_checksum(dir / "file");
        ASSERT_TRUE(file_digest) << file_digest.error();
        EXPECT_EQ(utils::to_hex(*file_digest), c.digest) << c.message.size() << " bytes";
    }
}

TEST(Utils, Sha256UpdatesInPiecesMatchOneUpdate) {
    const std::string data = patterned(10'000);
    utils::Sha256 hasher;
    // The 333-byte pieces do not line up with SHA-256's 64-byte blocks. 10,000 bytes give 30 full
    // pieces and a last piece of 10 bytes, since substr stops at the end.
    for (std::size_t offset = 0; offset < data.size(); offset += 333) {
        const auto piece = std::string_view(data).substr(offset, 333);
        hasher.update(std::as_bytes(std::span(piece.data(), piece.size())));
    }
    EXPECT_EQ(utils::to_hex(hasher.finish()), sha256_hex(data));
}

TEST(Utils, ChecksumOfFilesAroundTheReadBuffer) {
    TempDir dir;
    // The sizes sit one below, at and one above 32,768 bytes, then at its double and at 100,000,
    // which is not a multiple of it.
    for (const std::size_t size : {32'767U, 32'768U, 32'769U, 65'536U, 100'000U}) {
        const std::string data = patterned(size);
        test::write_file(dir / "file", data);
        const auto digest = utils::calculate_checksum(dir / "file");
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(utils::to_hex(*digest), sha256_hex(data)) << size << " bytes";
    }
}

TEST(Utils, ChecksumOfUnreadablePathsIsAnErrorText) {
    TempDir dir;
    const auto directory = utils::calculate_checksum(dir.path());
    ASSERT_FALSE(directory);
    // The text is the system's error message followed by the errno number in parentheses.
    EXPECT_EQ(directory.error(), "Is a directory (os error 21)");
    const auto missing = utils::calculate_checksum(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Utils, HexAndCaseInsensitiveComparison) {
    utils::Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // Even bytes are 8i + 0x0F and odd bytes 8i + 0xF0, kept to 8 bits. For example, i=1 gives
        // 248 ("f8") and i=2 gives 31 ("1f"). The first and last bytes are then forced to 0x00 and
        // 0xFF.
        digest[i] = static_cast<unsigned char>(i * 8 + (i % 2 == 0 ? 0x0F : 0xF0));
    }
    digest.front() = 0x00;
    digest.back() = 0xFF;
    const std::string hex = utils::to_hex(digest);
    EXPECT_EQ(hex, "00f81f082f183f284f385f486f587f688f789f88af98bfa8cfb8dfc8efd8ffff");

    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_TRUE(utils::checksum_equal(empty, empty));
    EXPECT_TRUE(utils::checksum_equal(empty, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
    EXPECT_TRUE(utils::checksum_equal("aBcD", "AbCd"));
    // A shorter string, a string with one digit changed, and an empty string must all compare
    // unequal.
    EXPECT_FALSE(utils::checksum_equal(empty, empty.substr(0, 63)));
    EXPECT_FALSE(utils::checksum_equal(empty, empty.substr(0, 63) + "4"));
    EXPECT_FALSE(utils::checksum_equal(empty, ""));
}

// The background hasher must give the plain digest whatever the chunking,
// around and across its block boundaries.
TEST(BackgroundSha256, MatchesThePlainDigestForAnyChunking) {
    constexpr std::size_t block = 256 * 1024;
    const std::string data = test::pattern_bytes(5 * block + 12345);
    const std::size_t chunkings[] = {1, 7, 8192, block - 1, block, block + 1, 3 * block + 7, data.size()};
    // The sizes include 0, exact multiples of block and values one off them. Each one is fed in
    // every chunking, from single bytes up to the whole data in one call. For size 0, update is
    // never called.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, 4 * block,
                                    5 * block, data.size()}) {
        const std::string_view part(data.data(), size);
        for (const std::size_t chunk : chunkings) {
            utils::BackgroundSha256 hasher;
            // The last piece is shorter when the size is not a multiple of chunk.
            for (std::size_t offset = 0; offset < part.size(); offset += chunk) {
                const auto piece = part.substr(offset, chunk);
                hasher.update(piece.data(), piece.size());
            }
            EXPECT_EQ(utils::to_hex(hasher.finish()), sha256_hex(part)) << size << " bytes in " << chunk;
        }
    }
}

TEST(BackgroundSha256, CanBeAbandonedUnfinished) {
    const std::string data = test::pattern_bytes(3 * 256 * 1024);
    utils::BackgroundSha256 hasher;
    // A single update of three blocks' worth is left unfinished when the hasher is destroyed.
    hasher.update(data.data(), data.size());
    // Destroyed without finish(): the worker must stop and be joined.
}
