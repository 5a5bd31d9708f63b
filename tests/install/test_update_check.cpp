/*
 * Tests install::is_download_necessary, which decides from the file at a destination and its
 * checksum table whether a download is needed. A missing target, a dangling link or a path below a
 * regular file needs one. A present file whose SHA-256 matches the table entry, in either hex case
 * or through a link, does not; with skip_checksum any present file counts as current. A directory
 * or an unsearchable folder is an error naming the path, and a table with no entry for its key
 * always means a download.
 */
#include "base/error.hpp"
#include "base/text.hpp"
#include "install/update_check.hpp"

#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

namespace quarnel {
namespace {

using test::sha256_hex;

namespace fs = std::filesystem;
using test::TempDir;

TEST(DownloadDecisionTest, MissingOrDifferentFilesNeedDownloading) {
    TempDir dir;
    test::write_file(dir / "tool", "installed bytes");
    const std::string digest = sha256_hex("installed bytes");
    std::string upper = digest;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "tool", dir / "link");

    // The key field picks the values entry to compare: checksum(value) stores one under any, while
    // empty stores none.
    auto checksum = [](std::string value) {
        return definition::ChecksumDefinition{
            .checksum_type = "sha256", .key = "any", .values = {{"any", value}}};
    };
    const definition::ChecksumDefinition empty{.checksum_type = "sha256", .key = "any", .values = {}};

    struct Case {
        const char* name;
        fs::path target;
        definition::ChecksumDefinition checksum;
        bool skip_checksum;
        bool needed;
    };
    // A path below a regular file counts as missing, not as an error, even though stat of it fails
    // with ENOTDIR.
    const std::vector<Case> cases = {
        {"missing, empty table", dir / "absent", empty, false, true},
        {"dangling link", dir / "dangling", empty, false, true},
        {"below a file", dir / "tool" / "sub", empty, false, true},
        {"current", dir / "tool", checksum(digest), false, false},
        {"current through a link", dir / "link", checksum(digest), false, false},
        {"current, upper-case entry", dir / "tool", checksum(upper), false, false},
        {"different", dir / "tool", checksum(std::string(64, 'a')), false, true},
        {"present, skip checksum", dir / "tool", checksum(std::string(64, 'a')), true, false},
        {"present, skip checksum, no entry", dir / "tool", empty, true, false},
        {"missing, skip checksum", dir / "absent", empty, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto needed = install::is_download_necessary(c.target, c.checksum, c.skip_checksum);
        ASSERT_TRUE(needed) << needed.error();
        EXPECT_EQ(*needed, c.needed);
    }
}

TEST(DownloadDecisionTest, UnreadableTargetsAndMissingEntries) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    test::write_file(dir / "tool", "x");
    const definition::ChecksumDefinition any{
        .checksum_type = "sha256", .key = "any", .values = {{"any", "00"}}};
    const definition::ChecksumDefinition other{
        .checksum_type = "sha256", .key = "any", .values = {{"other", "00"}}};

    const auto folder = install::is_download_necessary(dir / "folder", any);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "destination " + quarnel::quoted(dir / "folder") +
                                  " is a directory, not a regular file; remove it or choose another dest");

    // Without a checksum for this machine and without a record, only a download can tell.
    const auto unpinned = install::is_download_necessary(dir / "tool", other);
    ASSERT_TRUE(unpinned) << unpinned.error();
    EXPECT_TRUE(*unpinned);

    if (::geteuid() != 0) { // root searches any folder
        fs::create_directory(dir / "locked");
        test::write_file(dir / "locked" / "tool", "x");
        // With no permissions on the folder, stat of the file inside fails with EACCES; they are
        // restored before asserting so TempDir can still remove the folder if an assertion fails.
        fs::permissions(dir / "locked", fs::perms::none);
        const auto locked = install::is_download_necessary(dir / "locked" / "tool", any);
        fs::permissions(dir / "locked", fs::perms::owner_all);
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error(), at_path(os_error_text(EACCES), dir / "locked" / "tool"));
    }
}

} // namespace
} // namespace quarnel
