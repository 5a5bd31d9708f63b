/*
 * Tests TempFile, the hidden temporary that staged writes go through, and the two download paths
 * built on it. TempFile::create_in makes an exclusive owner-only file named .tmp- plus six letters
 * or digits. The file is removed when the object is destroyed, unless commit renames it into place
 * or release_unlinked drops its name and hands back the descriptor. download_to_destination
 * fetches into such a file beside the destination, checks the SHA-256 when asked, gives it the
 * final mode and renames it over the destination, leaving the old file on failure.
 * download_to_tempfile returns a rewound descriptor that never has a name in the shared cache
 * folder.
 */
#include "base/error.hpp"
#include "base/fd.hpp"
#include "install/direct.hpp"
#include "install/staged_file.hpp"

#include "support/env.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/rename_spy.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quarnel {
namespace {

using test::pattern_bytes;
using test::sha256_hex;

namespace fs = std::filesystem;
using test::HttpServer;
using test::TempDir;

// It looks only at the name pattern, so it finds a leftover from any TempFile in the folder.
bool has_temp_file(const fs::path& dir) {
    for (const auto& name : test::list_dir(dir)) {
        if (name.starts_with(".tmp-")) {
            return true;
        }
    }
    return false;
}

// ---- temporary files ----

TEST(TempFileTest, IsAnExclusiveOwnerOnlyFileRemovedUnlessCommitted) {
    TempDir dir;
    // umask is process-wide, so the previous value is saved here and restored after the loop.
    const mode_t previous = ::umask(0);
    // With 022 the mode must be 0600; with 0277 it is 0600 & ~0277 = 0400, showing the umask
    // applies and nothing wider than owner read-write is requested.
    for (const mode_t mask : {mode_t{022}, mode_t{0277}}) {
        ::umask(mask);
        auto temp = install::TempFile::create_in(dir.path());
        ASSERT_TRUE(temp) << temp.error();
        const std::string name = temp->path().filename().string();
        EXPECT_TRUE(std::regex_match(name, std::regex("\\.tmp-[A-Za-z0-9]{6}"))) << name;
        EXPECT_EQ(temp->path().parent_path(), dir.path());
        struct stat info {};
        ASSERT_EQ(::fstat(temp->fd(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600 & ~mask);
        // The file exists while temp lives; each pass destroys it uncommitted, which is why the
        // folder is empty after the loop.
        EXPECT_TRUE(fs::exists(temp->path()));
    }
    ::umask(previous);
    EXPECT_TRUE(test::list_dir(dir.path()).empty());
}

TEST(TempFileTest, LeftoverNamesAreExactlyTheOnesMade) {
    // Twenty fresh names all pass is_temp_file_name, so the name generator and the matcher agree.
    for (int i = 0; i < 20; ++i) {
        TempDir dir;
        auto temp = install::TempFile::create_in(dir.path());
        ASSERT_TRUE(temp) << temp.error();
        EXPECT_TRUE(install::is_temp_file_name(temp->path().filename().string())) << temp->path();
    }
    struct Case {
        std::string_view name;
        bool matches;
    };
    // The matcher requires exactly .tmp- followed by six ASCII letters or digits. Short or long
    // tails, other punctuation, a non-ASCII byte, extra text before or after, a changed prefix and
    // an embedded NUL all fail.
    const Case cases[] = {
        {".tmp-abcdef", true},   {".tmp-ABCxyz", true},
        {".tmp-000000", true},   {".tmp-Zz09aA", true},
        {".tmp-abcde", false},   {".tmp-abcdefg", false},
        {".tmp-", false},        {"", false},
        {".tmp-abc-ef", false},  {".tmp-abc_ef", false},
        {".tmp-abc.ef", false},  {".tmp-abcde\xc3", false},
        {"x.tmp-abcdef", false}, {".tmp-abcdef~", false},
        {".TMP-abcdef", false},  {"tmp-abcdef", false},
        {".tmp_abcdef", false},  {".tmp-abcdef/", false},
        {".tmp-ab def", false},  {std::string_view(".tmp-ab\0def", 11), false},
    };
    for (const auto& [name, matches] : cases) {
        EXPECT_EQ(install::is_temp_file_name(name), matches) << name;
    }
}

TEST(TempFileTest, RelativeFolderIsMadeAbsolute) {
    auto temp = install::TempFile::create_in(".");
    ASSERT_TRUE(temp) << temp.error();
    EXPECT_TRUE(temp->path().is_absolute());
    // The folder is joined to the current directory as given, trailing dot included, not made
    // canonical.
    EXPECT_EQ(temp->path().parent_path(), fs::current_path() / ".");
}

TEST(TempFileTest, CreationFailureNamesTheAttemptedPath) {
    TempDir dir;
    const auto missing = install::TempFile::create_in(dir / "missing");
    ASSERT_FALSE(missing);
    // The error names the attempted path up to the random part, so only that prefix is compared.
    const std::string prefix = os_error_text(ENOENT) + " at path \"" + (dir / "missing").string() + "/.tmp-";
    EXPECT_TRUE(missing.error().starts_with(prefix)) << missing.error();

    test::write_file(dir / "file", "");
    const auto not_dir = install::TempFile::create_in(dir / "file");
    ASSERT_FALSE(not_dir);
    // A regular file given as the folder fails with ENOTDIR, again with the path named.
    EXPECT_TRUE(not_dir.error().starts_with(os_error_text(ENOTDIR) + " at path ")) << not_dir.error();
}

TEST(TempFileTest, CommitAndReleaseLeaveNoTemporaryName) {
    TempDir dir;
    {
        auto temp = install::TempFile::create_in(dir.path());
        ASSERT_TRUE(temp);
        ASSERT_EQ(::write(temp->fd(), "abc", 3), 3);
        // commit renames the temporary to final in the same folder, so no .tmp- name remains.
        ASSERT_TRUE(temp->commit(dir / "final"));
    }
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"final"});
    EXPECT_EQ(test::read_file(dir / "final"), "abc");

    auto temp = install::TempFile::create_in(dir.path());
    ASSERT_TRUE(temp);
    ASSERT_EQ(::write(temp->fd(), "xyz", 3), 3);
    // release_unlinked removes the name at once while the data stays reachable through the
    // descriptor; pread reads at offset 0 whatever the file position, which the write left at 3.
    auto fd = temp->release_unlinked();
    ASSERT_TRUE(fd);
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"final"});
    char buffer[3];
    ASSERT_EQ(::pread(fd->get(), buffer, 3, 0), 3);
    EXPECT_EQ(std::string(buffer, 3), "xyz");
}

// ---- installation ----

class InstallTest : public ::testing::Test {
protected:
    static install::ChecksumCheck expecting(std::optional<std::string> checksum) {
        // key is the name the log reports with the computed digest when checksum is empty and
        // verify is on.
        return {.verify = true, .key = "test-key", .checksum = std::move(checksum)};
    }

    test::NoProxyEnv no_proxy;
    HttpServer server;
    TempDir dir;
    const std::string body = pattern_bytes(50'000);
};

TEST_F(InstallTest, ReplacesTheDestinationWithItsPermissions) {
    server.serve("/tool", body);
    test::write_file(dir / "tool", "old version");
    const auto installed = install::download_to_destination(server.url("/tool"), dir / "tool",
                                                            expecting(sha256_hex(body)), 0750);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(dir / "tool"), body);
    // Only tool remains: the temporary was renamed over it.
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"tool"});
    struct stat info {};
    ASSERT_EQ(::stat((dir / "tool").c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits for comparison.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
}

// A run killed between the rename and a later chmod would leave a program that
// is never made executable, so the mode must already be right when the file
// takes the destination's name.
TEST_F(InstallTest, PermissionsAreInPlaceWhenTheFileIsRenamed) {
    server.serve("/tool", body);
    // Each mode differs from the owner-only mode a temporary is created with, so a chmod left
    // until after the rename would show in the mode the spy records.
    for (const std::uint32_t perms : {0755u, 0700u, 0750u}) {
        SCOPED_TRACE(::testing::Message() << "perms " << std::oct << perms);
        std::vector<test::ObservedRename> renames;
        {
            const test::RenameSpy spy;
            const auto installed = install::download_to_destination(server.url("/tool"), dir / "tool",
                                                                    expecting(sha256_hex(body)), perms);
            ASSERT_TRUE(installed) << installed.error();
            renames = spy.renames();
        }
        ASSERT_EQ(renames.size(), 1u);
        EXPECT_EQ(fs::path(renames[0].from).parent_path(), dir.path());
        EXPECT_EQ(renames[0].to, (dir / "tool").string());
        // source_found means the spy could stat the source at the moment of the rename, so the
        // recorded mode is meaningful.
        ASSERT_TRUE(renames[0].source_found);
        EXPECT_EQ(renames[0].mode, perms) << "octal " << std::oct << renames[0].mode << " at the rename";
        EXPECT_EQ(test::mode_of(dir / "tool"), perms);
    }
}

TEST_F(InstallTest, VerificationRules) {
    server.serve("/tool", body);
    const std::string digest = sha256_hex(body);
    std::string upper = digest;
    // The upper-case copy checks that the digest comparison ignores hex case.
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string wrong(64, '0');
    struct Case {
        const char* name;
        install::ChecksumCheck expected;
        bool installs;
    };
    // Without a checksum the file installs and its digest is logged under the key; with verify off
    // even a wrong checksum is ignored.
    const std::vector<Case> cases = {
        {"matching", expecting(digest), true},
        {"upper-case hex", expecting(upper), true},
        {"mismatch", expecting(wrong), false},
        {"no checksum for this machine", expecting(std::nullopt), true},
        {"verification skipped", {.verify = false, .key = {}, .checksum = wrong}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / "tool", "old version");
        // stderr is captured so the log for the case without a checksum can be checked.
        testing::internal::CaptureStderr();
        const auto installed =
            install::download_to_destination(server.url("/tool"), dir / "tool", c.expected, 0755);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(installed.has_value(), c.installs);
        EXPECT_EQ(test::read_file(dir / "tool"), c.installs ? body : "old version");
        EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"tool"});
        if (!c.installs) {
            // The error names the destination, the expected digest as given and the digest
            // actually computed.
            EXPECT_EQ(installed.error(), "checksum mismatch for " + (dir / "tool").string() + ": expected " +
                                             wrong + ", got " + digest);
        }
        if (!c.expected.checksum && c.expected.verify) {
            EXPECT_NE(log.find("\"test-key\""), std::string::npos) << log;
            EXPECT_NE(log.find(digest), std::string::npos) << log;
        }
    }
}

TEST_F(InstallTest, FailuresLeaveTheDestinationAndNoTemporaryFile) {
    server.serve_status("/missing", 404);
    server.serve("/tool", body);
    fs::create_directory(dir / "occupied");

    test::write_file(dir / "tool", "old version");
    const auto not_found =
        install::download_to_destination(server.url("/missing"), dir / "tool", expecting(std::nullopt), 0755);
    ASSERT_FALSE(not_found);
    // The download error carries the HTTP status text, and the old file stays in place.
    EXPECT_TRUE(not_found.error().starts_with("HTTP status client error (404 Not Found)"));
    EXPECT_EQ(test::read_file(dir / "tool"), "old version");

    const auto onto_directory = install::download_to_destination(server.url("/tool"), dir / "occupied",
                                                                 expecting(std::nullopt), 0755);
    ASSERT_FALSE(onto_directory);
    // Installing onto a directory fails with the plain EISDIR text, and the directory survives.
    EXPECT_EQ(onto_directory.error(), os_error_text(EISDIR));
    EXPECT_TRUE(fs::is_directory(dir / "occupied"));

    const auto no_folder = install::download_to_destination(server.url("/tool"), dir / "sub" / "tool",
                                                            expecting(std::nullopt), 0755);
    ASSERT_FALSE(no_folder);
    // The temporary is made before any request, so a missing folder fails on creation with the
    // create_in error form.
    EXPECT_TRUE(no_folder.error().starts_with(os_error_text(ENOENT) + " at path \"" + (dir / "sub").string() +
                                              "/.tmp-"))
        << no_folder.error();
    // The missing parent folder is not created.
    EXPECT_FALSE(fs::exists(dir / "sub"));

    EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"occupied", "tool"}));
    EXPECT_EQ(server.requests_for("/tool").size(), 1u); // the missing folder failed before any request
}

TEST_F(InstallTest, DestinationWithoutParentStopsTheRun) {
    // "/" has no parent folder to stage a temporary in, so the call throws Stop instead of
    // returning an error.
    EXPECT_THROW(
        (void)install::download_to_destination(server.url("/tool"), "/", expecting(std::nullopt), 0755),
        Stop);
}

TEST_F(InstallTest, TempfileDownloadIsUnlinkedAndRewound) {
    server.serve("/archive.tar.gz", body);
    server.serve_status("/missing.tar.gz", 404);
    fs::create_directory(dir / "cache");
    // Both a file path and a folder path work; either way the cache folder stays empty, because
    // the descriptor comes back with no name.
    for (const fs::path& path : {dir / "cache" / "archive.tar.gz", dir / "cache"}) {
        SCOPED_TRACE(path.string());
        auto fd = install::download_to_tempfile(server.url("/archive.tar.gz"), path);
        ASSERT_TRUE(fd) << fd.error();
        EXPECT_TRUE(test::list_dir(dir / "cache").empty());
        std::string read_back;
        char buffer[4096];
        // Reading from the current position yields the whole body, which shows the descriptor was
        // rewound after the download.
        for (ssize_t count; (count = ::read(fd->get(), buffer, sizeof buffer)) > 0;) {
            read_back.append(buffer, static_cast<std::size_t>(count));
        }
        EXPECT_EQ(read_back, body);
    }
    const auto failed =
        install::download_to_tempfile(server.url("/missing.tar.gz"), dir / "cache" / "x.tar.gz");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("HTTP status client error (404 Not Found)"));
    EXPECT_TRUE(test::list_dir(dir / "cache").empty());
    EXPECT_FALSE(has_temp_file(dir.path()));
}

// The cache folder is shared by runs on every target directory, so no run may
// clear it: a download there must have no name a killed run could leave.
TEST_F(InstallTest, TempfileDownloadHasNoNameWhileItRuns) {
    // The server sends part of a body and holds the connection until release, so the cache folder
    // can be inspected mid-download.
    server.serve_stalling_body("/archive.tar.gz", "the first half", 14);
    fs::create_directory(dir / "cache");
    std::optional<Result<Fd>> done;
    std::thread download([&] {
        done = install::download_to_tempfile(server.url("/archive.tar.gz"), dir / "cache" / "a.tar.gz");
    });
    // The file is made before its request goes out.
    ASSERT_TRUE(server.wait_for_requests(1));
    // With the download in progress and its file already open, the cache folder still shows no
    // name.
    EXPECT_TRUE(test::list_dir(dir / "cache").empty());
    server.release();
    download.join();
    ASSERT_TRUE(done.has_value());
    // After release the stalled download reports failure, and the cache folder is still empty.
    EXPECT_FALSE(*done);
    EXPECT_TRUE(test::list_dir(dir / "cache").empty());
}

} // namespace
} // namespace quarnel
