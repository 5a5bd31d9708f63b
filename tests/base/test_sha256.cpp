#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/fd.hpp"
#include "base/sha256.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace quarnel;
using quarnel::test::TempDir;

namespace {

using test::sha256_hex;

// Bytes that differ along the file, so a chunk read twice or skipped changes the digest.
std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return data;
}

} // namespace

TEST(Sha256, Sha256KnownAnswers) {
    struct Case {
        std::string message;
        std::string_view digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.message), c.digest) << c.message.size() << " bytes";
        test::write_file(dir / "file", c.message);
        const auto file_digest = calculate_checksum(dir / "file");
        ASSERT_TRUE(file_digest) << file_digest.error();
        EXPECT_EQ(to_hex(*file_digest), c.digest) << c.message.size() << " bytes";
    }
}

TEST(Sha256, Sha256UpdatesInPiecesMatchOneUpdate) {
    const std::string data = patterned(10'000);
    Sha256 hasher;
    for (std::size_t offset = 0; offset < data.size(); offset += 333) {
        const auto piece = std::string_view(data).substr(offset, 333);
        hasher.update(std::as_bytes(std::span(piece.data(), piece.size())));
    }
    EXPECT_EQ(to_hex(hasher.finish()), sha256_hex(data));
}

TEST(Sha256, ChecksumOfFilesAroundTheReadBuffer) {
    TempDir dir;
    for (const std::size_t size : {32'767U, 32'768U, 32'769U, 65'536U, 100'000U}) {
        const std::string data = patterned(size);
        test::write_file(dir / "file", data);
        const auto digest = calculate_checksum(dir / "file");
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(to_hex(*digest), sha256_hex(data)) << size << " bytes";
    }
}

TEST(Sha256, ChecksumOfUnreadablePathsIsAnErrorText) {
    TempDir dir;
    const auto directory = calculate_checksum(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "Is a directory (os error 21)");
    const auto missing = calculate_checksum(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Sha256, HexAndCaseInsensitiveComparison) {
    Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<unsigned char>(i * 8 + (i % 2 == 0 ? 0x0F : 0xF0));
    }
    digest.front() = 0x00;
    digest.back() = 0xFF;
    const std::string hex = to_hex(digest);
    EXPECT_EQ(hex, "00f81f082f183f284f385f486f587f688f789f88af98bfa8cfb8dfc8efd8ffff");

    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_TRUE(checksum_equal(empty, empty));
    EXPECT_TRUE(checksum_equal(empty, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
    EXPECT_TRUE(checksum_equal("aBcD", "AbCd"));
    EXPECT_FALSE(checksum_equal(empty, empty.substr(0, 63)));
    EXPECT_FALSE(checksum_equal(empty, empty.substr(0, 63) + "4"));
    EXPECT_FALSE(checksum_equal(empty, ""));
}

// The trailing hasher reads the file behind its writer: whatever the pace and
// size of the writes, the digest must be that of the whole file.
TEST(TrailingSha256, MatchesThePlainDigestOfWhatWasWritten) {
    const std::string data = test::pattern_bytes(5 * 262144 + 12345);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{262143}, std::size_t{262144},
                                   std::size_t{262145}, data.size()}) {
        for (const std::size_t chunk : {std::size_t{1000}, std::size_t{8192}, std::size_t{524288}}) {
            TempDir dir;
            const auto path = dir / "file";
            Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_TRUE(fd);
            TrailingSha256 hasher(fd.get());
            for (std::size_t offset = 0; offset < size; offset += chunk) {
                const std::size_t count = std::min(chunk, size - offset);
                ASSERT_EQ(::write(fd.get(), data.data() + offset, count), static_cast<ssize_t>(count));
                hasher.written_up_to(offset + count);
            }
            const auto digest = hasher.finish(size);
            ASSERT_TRUE(digest) << digest.error();
            EXPECT_EQ(to_hex(*digest), sha256_hex(std::string_view(data).substr(0, size)))
                << size << " bytes in " << chunk;
        }
    }
}

TEST(TrailingSha256, ReportsAFileShorterThanClaimed) {
    TempDir dir;
    const auto path = dir / "file";
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(fd.get(), "abc", 3), 3);
    TrailingSha256 hasher(fd.get());
    const auto digest = hasher.finish(10);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), "file ended before the bytes written to it");
}

// A download that fails midway destroys its hasher without finish(). That must
// return promptly whatever was reported, and leave the descriptor it was lent
// open, at its offset, with the file's bytes as they were. The destruction runs
// on a thread of its own so that a hang fails the test instead of stalling it.
TEST(TrailingSha256, CanBeAbandonedUnfinished) {
    struct Case {
        const char* name;
        std::size_t file_size;
        std::uint64_t reported;
    };
    const Case cases[] = {
        {"nothing reported", 1000, 0},
        {"more reported than the file holds", 3, 1 << 20},
        {"a large file reported whole", 8 << 20, 8 << 20},
        {"a large file reported in part", 8 << 20, 5 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Owned jointly with the destroying thread, so that a hung worker still
        // reads an open descriptor after this test has given up on it.
        struct State {
            TempDir dir;
            Fd fd;
        };
        auto state = std::make_shared<State>();
        state->fd.reset(::open((state->dir / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(state->fd);
        const std::string data = test::pattern_bytes(c.file_size);
        ASSERT_EQ(::write(state->fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));

        auto hasher = std::make_unique<TrailingSha256>(state->fd.get());
        hasher->written_up_to(c.reported);
        std::promise<void> destroyed;
        auto done = destroyed.get_future();
        std::thread([state, hasher = std::move(hasher), destroyed = std::move(destroyed)]() mutable {
            hasher.reset();
            destroyed.set_value();
        }).detach();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "destroying the hasher did not return";

        const int fd = state->fd.get();
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the descriptor was closed";
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.file_size));
        ASSERT_EQ(::write(fd, "end", 3), 3);
        EXPECT_EQ(test::read_file(state->dir / "file"), data + "end");
    }
}

// A download that starts over empties its file and writes it again: after a
// restart the digest is that of the new bytes alone, even when the worker was
// still reading the old ones.
TEST(TrailingSha256, RestartHashesOnlyWhatIsWrittenAfterIt) {
    const std::string old_data = test::pattern_bytes(6 << 20);
    const std::string new_data = test::pattern_bytes(300'001).substr(1);
    for (const std::uint64_t reported : {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{6 << 20}}) {
        TempDir dir;
        Fd fd(::open((dir / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), old_data.data(), old_data.size()), static_cast<ssize_t>(old_data.size()));
        TrailingSha256 hasher(fd.get());
        hasher.written_up_to(reported);

        hasher.restart();
        ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
        ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
        ASSERT_EQ(::write(fd.get(), new_data.data(), new_data.size()), static_cast<ssize_t>(new_data.size()));
        hasher.written_up_to(new_data.size());
        const auto digest = hasher.finish(new_data.size());
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(to_hex(*digest), sha256_hex(new_data)) << reported;
    }
}
