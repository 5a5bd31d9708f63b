/*
 * Tests install::process_direct_definition, which downloads one file from a URL straight to a
 * destination under the target folder, against a loopback HTTP server. Each definition carries a
 * sha256 checksum of the served body, so an existing file with that digest counts as current and
 * is not fetched again. Errors from the download or the file system come back unchanged in the
 * returned Status. A destination that is not UTF-8 throws Stop before any request.
 */
#include "base/error.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "install/direct.hpp"

#include "support/env.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quarnel {
namespace {

using test::mode_of;
using test::sha256_hex;

namespace fs = std::filesystem;
using install::process_direct_definition;

// Options with only the dry-run flag set, as the other calls pass default options.
install::Options dry_run() {
    install::Options options;
    options.dry_run = true;
    return options;
}

class DirectInstallerTest : public ::testing::Test {
protected:
    // The checksum's key and its one value are both "any", so the lookup finds the served body's
    // digest whatever platform runs the test; 0751 is a mode that differs from common defaults.
    definition::DirectBinaryDefinition definition(std::string dest, std::uint32_t perms = 0751) const {
        return {.dest = std::move(dest),
                .perms = perms,
                .checksum = {.checksum_type = "sha256", .key = "any", .values = {{"any", sha256_hex(body)}}}};
    }

    test::NoProxyEnv no_proxy;
    test::HttpServer server;
    test::TempDir target;
    const std::string body = "#!/bin/sh\necho tool\n";
};

TEST_F(DirectInstallerTest, InstallsOnceAndLeavesACurrentFileAlone) {
    server.serve("/tool", body);
    const auto tool = definition("tool");
    ASSERT_TRUE(process_direct_definition(server.url("/tool"), tool, target.path(), {}));
    EXPECT_EQ(test::read_file(target / "tool"), body);
    EXPECT_EQ(mode_of(target / "tool"), 0751u);

    // A current file is not downloaded again; only its permission bits are set back.
    fs::permissions(target / "tool", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(process_direct_definition(server.url("/tool"), tool, target.path(), dry_run()));
    EXPECT_EQ(mode_of(target / "tool"), 0600u); // a dry run changes nothing
    ASSERT_TRUE(process_direct_definition(server.url("/tool"), tool, target.path(), {}));
    EXPECT_EQ(mode_of(target / "tool"), 0751u);
    EXPECT_EQ(test::read_file(target / "tool"), body);
    // One request across three calls shows that the current-file path skips the download in both
    // the dry run and the real run.
    EXPECT_EQ(server.request_count(), 1u);
}

// With no file in place a dry run still sends no request and creates nothing.
TEST_F(DirectInstallerTest, DryRunNeitherFetchesNorWrites) {
    server.serve("/tool", body);
    ASSERT_TRUE(process_direct_definition(server.url("/tool"), definition("tool"), target.path(), dry_run()));
    EXPECT_TRUE(test::list_dir(target.path()).empty());
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DirectInstallerTest, UrlIsFetchedAsWritten) {
    // Placeholders left in a URL are not the installer's business.
    server.serve("/tool-{os}", body);
    const auto installed =
        process_direct_definition(server.url("/tool-{os}"), definition("tool"), target.path(), {});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(target / "tool"), body);
}

TEST_F(DirectInstallerTest, ErrorsComeBackUnchanged) {
    server.serve_status("/missing", 404);
    server.serve("/tool", body);
    const auto not_found =
        process_direct_definition(server.url("/missing"), definition("tool"), target.path(), {});
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error(),
              "HTTP status client error (404 Not Found) for url (" + server.url("/missing") + ")");

    // The "bin" folder is not created for the dest, so writing fails with ENOENT and the error
    // names that missing folder.
    const auto no_folder =
        process_direct_definition(server.url("/tool"), definition("bin/tool"), target.path(), {});
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(
        no_folder.error().starts_with(os_error_text(ENOENT) + " at path \"" + (target / "bin").string()))
        << no_folder.error();

    fs::create_directory(target / "folder");
    const auto unreadable =
        process_direct_definition(server.url("/tool"), definition("folder"), target.path(), {});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(),
              "destination " + quarnel::quoted(target / "folder") +
                  " is a directory, not a regular file; remove it or choose another dest");

    // None of the failures left a file behind; only the folder the test made remains.
    EXPECT_EQ(test::list_dir(target.path()), std::vector<std::string>{"folder"});
}

TEST_F(DirectInstallerTest, DestinationThatIsNotUtf8StopsTheRun) {
    server.serve("/tool", body);
    // The non-UTF-8 byte in dest is rejected before the download, hence no request.
    EXPECT_THROW(
        (void)process_direct_definition(server.url("/tool"), definition("tool\xff"), target.path(), {}),
        Stop);
    EXPECT_EQ(server.request_count(), 0u);
}

} // namespace
} // namespace quarnel
