#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/decoder.hpp"
#include "archive/entry_path.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "definition/build_triple.hpp"
#include "definition/records.hpp"
#include "install/archive_members.hpp"
#include "support/archive_builder.hpp"
#include "support/decoder_input.hpp"
#include "support/env.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

using namespace quarnel;
using namespace quarnel::test;
namespace fs = std::filesystem;
using archive::Compression;

namespace {

using test::mode_of;
using test::sha256_hex;

std::string compress(Compression compression, const std::string& data) {
    switch (compression) {
    case Compression::gzip:
        return gzip_compress(data);
    case Compression::xz:
        return xz_compress(data);
    case Compression::bzip2:
        return bzip2_compress(data);
    }
    return {};
}

definition::TarMemberDefinition member(std::string dest, std::uint32_t perms = 0755) {
    definition::TarMemberDefinition m;
    m.member_name = dest;
    m.dest = std::move(dest);
    m.perms = perms;
    return m;
}

} // namespace

// ---- extraction ----

class TarExtract : public testing::Test {
protected:
    TempDir dir;
    TempDir work;
    fs::path target = dir / "target";

    void SetUp() override { fs::create_directory(target); }

    Status extract(const std::string& tar, const std::vector<definition::TarMemberDefinition>& members,
                   unsigned strip = 0, bool dry_run = false, Compression compression = Compression::gzip) {
        std::vector<const definition::TarMemberDefinition*> update_list;
        for (const auto& m : members) {
            update_list.push_back(&m);
        }
        return install::extract_members(decoder_over(work, compress(compression, tar), compression),
                                        update_list, target, static_cast<std::uint8_t>(strip),
                                        /*skip_checksum=*/false, dry_run);
    }
};

TEST_F(TarExtract, WritesMatchedEntriesWithTheirPermissions) {
    const std::string big = pseudo_random_bytes(200 * 1024, 5);
    const std::string tar =
        build_tar({directory_entry("tool-1.2/"), file_entry("tool-1.2/bin/tool", big, 0600),
                   file_entry("tool-1.2/README", "read me"), file_entry("tool-1.2/share/doc", "docs")});
    for (const Compression compression : {Compression::gzip, Compression::xz, Compression::bzip2}) {
        fs::remove_all(target);
        fs::create_directory(target);
        auto done = extract(tar, {member("bin/tool", 0755), member("README", 0640)}, 1, false, compression);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(read_file(target / "bin/tool"), big);
        EXPECT_EQ(mode_of(target / "bin/tool"), 0755u);
        EXPECT_EQ(read_file(target / "README"), "read me");
        EXPECT_EQ(mode_of(target / "README"), 0640u);
        EXPECT_EQ(tree_of(target), (std::vector<std::string>{"README", "bin", "bin/tool"}));
    }
}

// A member no entry matched is a failure, not a quiet non-install; the ones
// that matched stay installed, and the message helps to mend the definition.
TEST_F(TarExtract, MembersWithoutAnEntryStopTheRunAfterTheArchiveIsRead) {
    const std::string tar =
        build_tar({file_entry("tool-1.2/bin/tool", "program"), file_entry("tool-1.2/README", "r"),
                   file_entry("other/bin/tool", "x"), file_entry("a/b/c/README", "y")});
    struct Case {
        std::vector<definition::TarMemberDefinition> members;
        unsigned strip;
        bool dry_run;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{member("README"), member("absent")},
         1,
         false,
         "with strip_components = 1, archive has no entry \"absent\" (none is named \"absent\")"},
        {{member("README"), member("tool")},
         1,
         true,
         "with strip_components = 1, archive has no entry \"tool\" (\"tool-1.2/bin/tool\" would match with "
         "strip_components = 2, \"other/bin/tool\" would match with strip_components = 2)"},
        {{member("bin/tool"), member("c/README"), member("lib/tool")},
         0,
         false,
         "with strip_components = 0, archive has no entry \"bin/tool\" (\"tool-1.2/bin/tool\" would match "
         "with "
         "strip_components = 1, \"other/bin/tool\" would match with strip_components = 1); no entry "
         "\"c/README\" (\"tool-1.2/README\" has that name in another folder, \"a/b/c/README\" would match "
         "with strip_components = 2); no entry \"lib/tool\" (\"tool-1.2/bin/tool\" has that name in another "
         "folder, \"other/bin/tool\" has that name in another folder)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fs::remove_all(target);
        fs::create_directory(target);
        try {
            (void)extract(tar, c.members, c.strip, c.dry_run);
            ADD_FAILURE() << "expected a stop";
        } catch (const Stop& stopped) {
            EXPECT_EQ(stopped.message, c.message);
        }
        EXPECT_EQ(fs::exists(target / "README"), c.strip == 1 && !c.dry_run);
    }
    // A member listed twice is matched by the same entry both times.
    auto done = extract(tar, {member("README"), member("README")}, 1);
    EXPECT_TRUE(done) << done.error();
}

TEST_F(TarExtract, MatchesStrippedPathsComponentWise) {
    struct Case {
        std::string entry;
        unsigned strip;
        std::string dest;
        bool written;
    };
    const Case cases[] = {
        {"tool-1.2/bin/tool", 2, "tool", true},
        {"./tool", 0, "tool", false},
        {"./tool", 1, "tool", true},
        {"./tool", 0, "./tool", true},
        {"/usr/bin/tool", 1, "usr/bin/tool", true},
        {"bin//tool", 0, "bin/tool", true},
        {"bin/./tool", 0, "bin/tool", true},
        {"bin/tool", 0, "bin//tool", true},
        {"x/tool", 0, "tool", false},
    };
    for (const Case& c : cases) {
        fs::remove_all(target);
        fs::create_directory(target);
        const auto m = member(c.dest);
        if (!c.written) {
            EXPECT_THROW((void)extract(build_tar({file_entry(c.entry, "payload")}), {m}, c.strip), Stop);
            EXPECT_TRUE(fs::is_empty(target)) << c.entry;
            continue;
        }
        auto done = extract(build_tar({file_entry(c.entry, "payload")}), {m}, c.strip);
        ASSERT_TRUE(done) << done.error();
        const fs::path expected = target / archive::strip_components_from(c.dest, 0);
        EXPECT_EQ(fs::exists(expected), c.written) << c.entry << " strip " << c.strip << " dest " << c.dest;
        if (c.written) {
            EXPECT_EQ(read_file(expected), "payload");
        } else {
            EXPECT_TRUE(fs::is_empty(target)) << c.entry;
        }
    }
}

TEST_F(TarExtract, HostileEntryPathsAreNeverWrittenWhereTheyPoint) {
    // Entries aiming outside the target match nothing; only the member's own dest is written.
    const std::string tar =
        build_tar({file_entry("../escaped", "evil"), file_entry((dir / "abs").string(), "evil"),
                   file_entry("x/../../escaped2", "evil"), file_entry("tool", "good")});
    try {
        (void)extract(tar, {member("tool"), member("escaped")});
        ADD_FAILURE() << "expected a stop";
    } catch (const Stop& stopped) {
        EXPECT_EQ(stopped.message,
                  "with strip_components = 0, archive has no entry \"escaped\" (\"../escaped\" "
                  "would match with strip_components = 1)");
    }
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"target"}));
    EXPECT_EQ(tree_of(target), (std::vector<std::string>{"tool"}));
}

TEST_F(TarExtract, LaterDuplicatesWinAndFoldersOrLinksGiveEmptyFiles) {
    const std::string tar = build_tar({file_entry("tool", "old"), directory_entry("share/"),
                                       symlink_entry("link", "tool"), file_entry("tool", "new")},
                                      TarFormat::gnu);
    auto done = extract(tar, {member("tool"), member("share", 0644), member("link", 0600)});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(target / "tool"), "new");
    for (const auto& [name, mode] : {std::pair{"share", 0644u}, std::pair{"link", 0600u}}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / name))) << name;
        EXPECT_EQ(fs::file_size(target / name), 0u) << name;
        EXPECT_EQ(mode_of(target / name), mode) << name;
    }
    EXPECT_EQ(tree_of(target), (std::vector<std::string>{"link", "share", "tool"}));
}

TEST_F(TarExtract, DryRunWritesNothing) {
    write_file(target / "tool", "installed");
    fs::permissions(target / "tool", fs::perms(0700));
    const std::string tar =
        build_tar({file_entry("tool", "new"), file_entry("bin/helper", "h"), file_entry("tool", "newer")});
    auto done = extract(tar, {member("tool", 0755), member("bin/helper")}, 0, /*dry_run=*/true);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(tree_of(target), (std::vector<std::string>{"tool"}));
    EXPECT_EQ(read_file(target / "tool"), "installed");
    EXPECT_EQ(mode_of(target / "tool"), 0700u);
}

TEST_F(TarExtract, ChecksumMismatchKeepsThePreviousFile) {
    write_file(target / "tool", "old version");
    auto wrong = member("tool");
    wrong.checksum.values[std::string(k_build_triple)] = sha256_hex("something else");
    auto right = member("helper");
    right.checksum.values[std::string(k_build_triple)] = sha256_hex("helper data");
    const std::string tar =
        build_tar({file_entry("helper", "helper data"), file_entry("tool", "new version")});

    auto done = extract(tar, {wrong, right});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "checksum mismatch for " + (target / "tool").string() + ": expected " +
                                sha256_hex("something else") + ", got " + sha256_hex("new version"));
    EXPECT_EQ(read_file(target / "tool"), "old version");
    EXPECT_EQ(read_file(target / "helper"), "helper data");
    EXPECT_EQ(tree_of(target), (std::vector<std::string>{"helper", "tool"}));
}

TEST_F(TarExtract, DataFailuresReturnTheErrorAndKeepThePreviousFile) {
    write_file(target / "tool", "old version");
    const std::string tar = build_tar({file_entry("tool", pseudo_random_bytes(300 * 1024))});
    const std::string gz = gzip_compress(tar);
    std::vector<const definition::TarMemberDefinition*> list;
    const auto m = member("tool");
    list.push_back(&m);
    auto done = install::extract_members(decoder_over(work, gz.substr(0, gz.size() / 2)), list, target, 0,
                                         false, false);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "unexpected end of gzip stream");
    EXPECT_EQ(read_file(target / "tool"), "old version");
    EXPECT_EQ(tree_of(target), (std::vector<std::string>{"tool"}));
}

TEST_F(TarExtract, FolderCreationFailureIsReturned) {
    write_file(target / "bin", "a file where a folder is needed");
    auto done = extract(build_tar({file_entry("bin/tool", "x")}), {member("bin/tool")});
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("(os error "), std::string::npos) << done.error();
}

TEST_F(TarExtract, HeaderFailuresStopTheRunAfterEarlierMembers) {
    std::string tar = build_tar({file_entry("first", "1"), file_entry("second", "2")});
    tar[512 * 2 + 148] ^= 0x01; // the second header's checksum
    try {
        (void)extract(tar, {member("first"), member("second")});
        FAIL() << "no stop";
    } catch (const Stop& stopped) {
        EXPECT_TRUE(stopped.message.starts_with("tar archive should be readable: \"")) << stopped.message;
    }
    EXPECT_EQ(read_file(target / "first"), "1");
    EXPECT_FALSE(fs::exists(target / "second"));
}

TEST_F(TarExtract, TemporaryFileFailureIsAnErrorWithItsPath) {
    // A folder whose path leaves no room for the temporary file's name: the
    // folder can be made, the file in it cannot (whoever runs the test).
    std::string dest;
    const auto length = [&] { return (target / dest).string().size(); };
    while (length() + 251 < 4090) {
        if (!dest.empty()) {
            dest += '/';
        }
        dest.append(250, 'd');
    }
    dest += '/';
    dest.append(4090 - length(), 'e');
    ASSERT_EQ(length(), 4090u);
    dest += "/tool";
    // The same road as a direct download's temporary file: an error with the
    // temporary file's path, which the run driver turns into its stop.
    const auto done = extract(build_tar({file_entry(dest, "x")}, TarFormat::pax), {member(dest)});
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("File name too long (os error 36) at path \""))
        << done.error().substr(0, 200);
    EXPECT_NE(done.error().find("/.tmp-"), std::string::npos);
}

// ---- the whole installer, against a loopback server ----

class TarInstall : public testing::Test {
protected:
    NoProxyEnv no_proxy;
    TempDir dir;
    ScopedEnv cache_env{"XDG_CACHE_HOME", (dir / "cache").string()};
    HttpServer server;
    fs::path target = dir / "target";
    fs::path archive_folder = dir / "cache/quarnel";

    void SetUp() override { fs::create_directory(target); }

    static definition::TarBinaryDefinition definition(std::vector<definition::TarMemberDefinition> members,
                                                      std::uint8_t strip = 1) {
        definition::TarBinaryDefinition d;
        d.strip_components = strip;
        d.members = std::move(members);
        return d;
    }

    Status install(const std::string& path, const definition::TarBinaryDefinition& d, bool dry_run = false) {
        return install::process_tar_definition(server.url(path), d, target, false, dry_run);
    }

    static std::string stop_message(const std::function<void()>& run) {
        try {
            run();
        } catch (const Stop& stopped) {
            return stopped.message;
        }
        return "(no stop)";
    }
};

TEST_F(TarInstall, FetchesIntoTheCacheFolderAndLeavesNothingThere) {
    const std::string tar =
        build_tar({file_entry("tool-1.0/tool", "program"), file_entry("tool-1.0/LICENSE", "l")});
    server.serve("/releases/tool-1.0-linux.tar.bz2", bzip2_compress(tar));
    auto done = install("/releases/tool-1.0-linux.tar.bz2", definition({member("tool")}));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(target / "tool"), "program");
    EXPECT_EQ(tree_of(target), (std::vector<std::string>{"tool"}));
    EXPECT_TRUE(fs::is_directory(archive_folder));
    EXPECT_TRUE(fs::is_empty(archive_folder));
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(TarInstall, NothingToUpdateFetchesNothing) {
    write_file(target / "tool", "current");
    auto current = member("tool");
    current.checksum.values[std::string(k_build_triple)] = sha256_hex("current");
    server.serve("/tool.tar.gz", gzip_compress(build_tar({file_entry("x/tool", "new")})));
    for (const auto& d : {definition({current}), definition({})}) {
        auto done = install("/tool.tar.gz", d);
        ASSERT_TRUE(done) << done.error();
    }
    // A destination that cannot be checked is an error, never "current".
    fs::create_directory(target / "unreadable");
    auto unreadable = member("unreadable");
    unreadable.checksum.values[std::string(k_build_triple)] = sha256_hex("anything");
    auto failed = install("/tool.tar.gz", definition({current, unreadable}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "destination " + quarnel::quoted(target / "unreadable") +
                                  " is a directory, not a regular file; remove it or choose another dest");
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(fs::exists(dir / "cache"));
    EXPECT_EQ(read_file(target / "tool"), "current");
}

TEST_F(TarInstall, StopsForUnusableUrlsAndNames) {
    server.serve("/tool.tgz", gzip_compress(build_tar({file_entry("x/tool", "new")})));
    server.serve("/get", gzip_compress(build_tar({file_entry("x/tool", "new")})));
    server.serve("/dir/", gzip_compress(build_tar({file_entry("x/tool", "new")})));
    const auto d = definition({member("tool")});
    EXPECT_EQ(stop_message([&] { (void)install("/tool.tgz", d); }), "not yet implemented: unimplemented");
    EXPECT_EQ(stop_message([&] { (void)install("/get?name=tool.tar.gz", d); }),
              "archive file name should have an extension: \"get\"");
    EXPECT_EQ(stop_message([&] { (void)install("/dir/", d); }),
              "archive file name should have an extension: \"\"");
    // The extension is looked at after the download.
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_TRUE(fs::is_empty(archive_folder));
    EXPECT_TRUE(fs::is_empty(target));

    // The URL is checked before the members.
    EXPECT_EQ(stop_message([&] {
                  (void)install::process_tar_definition("http://127.0.0.1:99999/t.tar.gz", definition({}),
                                                        target, false, false);
              }),
              "template URL should be valid: \"Port number was not a decimal number between 0 and 65535\"");
}

TEST_F(TarInstall, DownloadErrorsAreReturnedAndLeaveNothingBehind) {
    server.serve_status("/missing.tar.gz", 404);
    auto done = install("/missing.tar.gz", definition({member("tool")}));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("404"), std::string::npos) << done.error();
    EXPECT_TRUE(fs::is_empty(archive_folder));
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(TarInstall, CacheFolderThatCannotBeMadeIsReturned) {
    write_file(dir / "cache", "a file where the cache folder should be");
    server.serve("/tool.tar.gz", gzip_compress(build_tar({file_entry("x/tool", "new")})));
    auto done = install("/tool.tar.gz", definition({member("tool")}));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().ends_with("(os error 20)") || done.error().ends_with("(os error 17)"))
        << done.error();
    EXPECT_EQ(server.request_count(), 0u);
}
