/*
 * Tests how the installer takes listed members out of archives at three levels. The lowest is the
 * single-pass install::extract_members over a decoder. Above it is
 * install::extract_archive_members over an archive file, which can read the file again to resolve
 * links. The top is the whole install::process_tar_definition run against a loopback HTTP server.
 * Two kinds of failure are kept apart throughout: data, checksum, download and OS failures come
 * back as an error Status, while definition and archive-reading problems are thrown as a Stop.
 * Most cases recreate the target folder first, so files left by an earlier case cannot satisfy a
 * later check.
 */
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

// Default installer options with only the dry-run flag chosen.
install::Options options_with(bool dry_run) {
    install::Options options;
    options.dry_run = dry_run;
    return options;
}

using test::mode_of;
using test::sha256_hex;

// Builds a member whose archive name and destination are the same path; the name is copied before
// dest is moved from, and tests that need a checksum set it on the returned value.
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
    // dir holds only target, so listing dir shows whether anything landed outside it; work is kept
    // apart for the bytes handed to decoder_over and open_bytes.
    TempDir dir;
    TempDir work;
    fs::path target = dir / "target";

    void SetUp() override { fs::create_directory(target); }

    // The members go in as pointers into the caller's vector, which lives until extract_members
    // returns; strip is narrowed to the uint8_t that the installer takes.
    Status extract(const std::string& tar, const std::vector<definition::TarMemberDefinition>& members,
                   unsigned strip = 0, bool dry_run = false, Compression compression = Compression::gzip) {
        std::vector<const definition::TarMemberDefinition*> update_list;
        for (const auto& m : members) {
            update_list.push_back(&m);
        }
        return install::extract_members(decoder_over(work, compress(compression, tar), compression),
                                        update_list, target, static_cast<std::uint8_t>(strip),
                                        options_with(dry_run));
    }
};

// With strip 1 the "tool-1.2/" prefix goes away, the two members are written with the permissions
// the definition gives rather than the archive's 0600, and the same result is checked under gzip,
// xz and bzip2.
TEST_F(TarExtract, WritesMatchedEntriesWithTheirPermissions) {
    // A 200 KiB payload made from seed 5, so the file's data spans many 512-byte tar blocks.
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
        // Only the listed members appear: "share/doc" is skipped, and the folder entry adds
        // nothing beyond the "bin" parent that the file needs.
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
    // The messages show three hints: that no entry has the name at all, that an entry would match
    // with another strip count, and that an entry has the same last name in another folder. For
    // example, "tool" with strip 1 does not match "tool-1.2/bin/tool", because that entry gives
    // "bin/tool" after one strip; it takes two strips to reach "tool".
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
    // The Stop comes only after the whole archive is read, so every missing member is reported in
    // one message, separated by "; ".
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
        // README is written before the Stop only in the first case; the dry run writes nothing,
        // and with strip 0 no entry gives "README" without a folder.
        EXPECT_EQ(fs::exists(target / "README"), c.strip == 1 && !c.dry_run);
    }
    // A member listed twice is matched by the same entry both times.
    auto done = extract(tar, {member("README"), member("README")}, 1);
    EXPECT_TRUE(done) << done.error();
}

// Stripping and matching work on whole path components. A leading "./" or "/" counts as a
// component of its own: strip 1 removes it, so "/usr/bin/tool" lands at "usr/bin/tool", and with
// strip 0 only a dest that also starts with "./" matches "./tool". Empty and "." components inside
// a path are ignored on either side.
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
            // A member with no match is a Stop, not an error Status, and nothing is written for
            // it.
            EXPECT_THROW((void)extract(build_tar({file_entry(c.entry, "payload")}), {m}, c.strip), Stop);
            EXPECT_TRUE(fs::is_empty(target)) << c.entry;
            continue;
        }
        auto done = extract(build_tar({file_entry(c.entry, "payload")}), {m}, c.strip);
        ASSERT_TRUE(done) << done.error();
        // The expected file is the dest normalised by strip_components_from with no components
        // removed, so "bin//tool" is looked for at "bin/tool".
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
    // "tool" is written; "escaped" matches none of the hostile entries, so the run stops with a
    // hint.
    try {
        (void)extract(tar, {member("tool"), member("escaped")});
        ADD_FAILURE() << "expected a stop";
    } catch (const Stop& stopped) {
        // Only "../escaped" is named in the hint, as stripping its ".." component would give
        // "escaped".
        EXPECT_EQ(stopped.message,
                  "with strip_components = 0, archive has no entry \"escaped\" (\"../escaped\" "
                  "would match with strip_components = 1)");
    }
    // Listing dir shows that no hostile entry landed beside target or above it.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"target"}));
    EXPECT_EQ(tree_of(target), (std::vector<std::string>{"tool"}));
}

// ---- links and folders ----

class LinkExtract : public TarExtract {
protected:
    // Extracts from the archive file through the installer's own road, with a
    // second reading for links.
    Status extract_file(const std::string& bytes, const install::ArchiveFormat& format,
                        const std::vector<definition::TarMemberDefinition>& members, unsigned strip = 0,
                        bool dry_run = false) {
        std::vector<const definition::TarMemberDefinition*> update_list;
        for (const auto& m : members) {
            update_list.push_back(&m);
        }
        // The archive bytes are written under work and opened as a file descriptor, which is what
        // lets extract_archive_members read the archive a second time to resolve links.
        const Fd file = open_bytes(work, bytes);
        return install::extract_archive_members(file.get(), format, update_list, target,
                                                static_cast<std::uint8_t>(strip), options_with(dry_run));
    }
    Status extract_tar(const std::vector<TarEntry>& entries,
                       const std::vector<definition::TarMemberDefinition>& members, unsigned strip = 0,
                       bool dry_run = false) {
        // GNU-format tar under zstd, with the format given to the installer directly instead of
        // being worked out from a name or from the content.
        return extract_file(zstd_compress(build_tar(entries, TarFormat::gnu)),
                            install::ArchiveFormat{.zip = false, .compression = Compression::zstd}, members,
                            strip, dry_run);
    }
};

// A matched link is followed to the file it leads to, and that file's data is installed under the
// member's dest with the member's permissions. This holds for a symlink in the same folder, a link
// that comes before its target, "./"-prefixed paths, a hard link naming an archive path, a chain
// of links and links that cross folders.
TEST_F(LinkExtract, MatchedLinksInstallTheFileTheyLeadTo) {
    const std::string data = pseudo_random_bytes(150 * 1024, 9);
    struct Case {
        const char* what;
        std::vector<TarEntry> entries;
        std::string dest;
        unsigned strip;
    };
    const Case cases[] = {
        {"same folder", {file_entry("pkg/tool-1.2", data), symlink_entry("pkg/tool", "tool-1.2")}, "tool", 1},
        {"link before its target",
         {symlink_entry("pkg/bin/tool", "../libexec/tool"), file_entry("pkg/libexec/tool", data)},
         "bin/tool",
         1},
        {"a Debian data archive",
         {directory_entry("./usr/"), file_entry("./usr/lib/cargo/bin/fd", data),
          symlink_entry("./usr/bin/fdfind", "../lib/cargo/bin/fd")},
         "usr/bin/fdfind",
         1},
        {"hard link by archive path",
         {file_entry("pkg/bin/tool", data), hardlink_entry("pkg/hard", "pkg/bin/tool")},
         "hard",
         1},
        {"a chain",
         {file_entry("t-3", data), symlink_entry("t-2", "./t-3"), symlink_entry("t", "t-2")},
         "t",
         0},
        {"a link to a link in another folder",
         {file_entry("a/real", data), symlink_entry("b/mid", "../a/real"),
          symlink_entry("c/top", "../b/mid")},
         "c/top",
         0},
    };
    for (const Case& c : cases) {
        fs::remove_all(target);
        fs::create_directory(target);
        auto done = extract_tar(c.entries, {member(c.dest, 0750)}, c.strip);
        ASSERT_TRUE(done) << c.what << ": " << done.error();
        // symlink_status looks at the installed path itself, so a link copied as a link would fail
        // here even if reading through it gave the right data.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / c.dest))) << c.what;
        EXPECT_TRUE(read_file(target / c.dest) == data) << c.what;
        EXPECT_EQ(mode_of(target / c.dest), 0750u) << c.what;
    }
}

// Each kind of bad link, and a member that is a folder, throws a Stop with its own message, and
// nothing is written to target.
TEST_F(LinkExtract, LinksToNoFileOfTheArchiveAndFoldersStop) {
    struct Case {
        std::vector<TarEntry> entries;
        std::string dest;
        std::string message;
    };
    // The two links that point at each other loop until the limit of 8 steps, so the message names
    // the first link only.
    const Case cases[] = {
        {{file_entry("pkg/real", "x"), symlink_entry("pkg/tool", "/usr/bin/real")},
         "pkg/tool",
         "member link should point to a file inside the archive: \"pkg/tool\" links to \"/usr/bin/real\""},
        {{symlink_entry("pkg/tool", "../../etc/passwd")},
         "pkg/tool",
         "member link should point to a file inside the archive: \"pkg/tool\" links to \"../../etc/passwd\""},
        {{file_entry("pkg/real", "x"), symlink_entry("pkg/tool", "reel")},
         "pkg/tool",
         "member link should point to an entry of the archive: \"pkg/tool\" links to \"reel\", which the "
         "archive "
         "does not hold"},
        {{directory_entry("pkg/share/"), symlink_entry("pkg/tool", "share")},
         "pkg/tool",
         "member link should point to a file: \"pkg/tool\" leads to \"pkg/share\", a folder"},
        {{symlink_entry("a", "b"), symlink_entry("b", "a")},
         "a",
         "member link should reach a file in at most 8 steps: \"a\" links to \"b\""},
        {{directory_entry("pkg/bin/")},
         "pkg/bin",
         "member should be a file or a link to one: \"pkg/bin\" is a folder in the archive"},
    };
    for (const Case& c : cases) {
        // The default text makes a missing throw show up as a message mismatch rather than as an
        // uncaught pass.
        std::string message = "(no stop)";
        try {
            (void)extract_tar(c.entries, {member(c.dest)});
        } catch (const Stop& stopped) {
            message = stopped.message;
        }
        EXPECT_EQ(message, c.message);
        EXPECT_TRUE(fs::is_empty(target)) << c.message;
    }
}

// When a path appears more than once, its last entry decides, whether that entry is a file or a
// link; a dry run over the same archive writes nothing.
TEST_F(LinkExtract, LaterEntriesOfAPathWinAndDryRunsWriteNothing) {
    const auto file_then_link = {file_entry("tool", "file"), file_entry("real", "real"),
                                 symlink_entry("tool", "real")};
    auto done = extract_tar(file_then_link, {member("tool")});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(target / "tool"), "real");
    done =
        extract_tar({file_entry("real", "real"), symlink_entry("tool", "real"), file_entry("tool", "file")},
                    {member("tool")});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(target / "tool"), "file");

    fs::remove_all(target);
    fs::create_directory(target);
    done = extract_tar(file_then_link, {member("tool")}, 0, /*dry_run=*/true);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(LinkExtract, ZipLinksAndHostilePathsStayInsideTheTarget) {
    const fs::path outside = dir / "outside";
    fs::create_directory(outside);
    // With strip 1, "pkg/tool" becomes "tool" and is a link to "tool-1.2". The other entries try a
    // relative escape, a link to an absolute path outside target and an absolute entry path.
    const std::string zip = build_zip(
        {file_entry("pkg/tool-1.2", "program"), symlink_entry("pkg/tool", "tool-1.2"),
         file_entry("pkg/../../escaped", "evil"), symlink_entry("pkg/victim", (outside / "victim").string()),
         file_entry((outside / "abs").string(), "evil")});
    // "escaped" matches no entry once stripped: the run stops for it after
    // "tool" is in place, and nothing lands anywhere else.
    std::string message = "(no stop)";
    try {
        (void)extract_file(zip, install::ArchiveFormat{.zip = true}, {member("tool"), member("escaped")}, 1);
    } catch (const Stop& stopped) {
        message = stopped.message;
    }
    // Only the start of the message is checked, as the hints after it depend on how the zip
    // entries are named once stripped.
    EXPECT_TRUE(message.starts_with("with strip_components = 1, archive has no entry \"escaped\""))
        << message;
    EXPECT_EQ(read_file(target / "tool"), "program");
    EXPECT_EQ(tree_of(target), (std::vector<std::string>{"tool"}));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"outside", "target"}));
}

// The decoder form reads the archive once, so a member that turns out to be a link cannot be
// resolved. It throws a Stop instead of writing the link as an empty file.
TEST_F(LinkExtract, TheSinglePassFormStopsAtALinkInsteadOfWritingAnEmptyFile) {
    const auto m = member("tool");
    const std::vector<const definition::TarMemberDefinition*> list = {&m};
    std::string message = "(no stop)";
    try {
        (void)install::extract_members(
            decoder_over(work,
                         gzip_compress(build_tar({file_entry("real", "x"), symlink_entry("tool", "real")}))),
            list, target, 0, {});
    } catch (const Stop& stopped) {
        message = stopped.message;
    }
    EXPECT_EQ(message,
              "tar archive should be readable: \"this archive cannot be read a second time for its links\"");
    EXPECT_TRUE(fs::is_empty(target));
}

// The existing "tool" keeps its contents and its 0700 mode, and "bin/helper" is not created, even
// though the archive holds "tool" twice.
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
    // Expected digests are stored per build triple, keyed by k_build_triple.
    wrong.checksum.values[std::string(k_build_triple)] = sha256_hex("something else");
    auto right = member("helper");
    right.checksum.values[std::string(k_build_triple)] = sha256_hex("helper data");
    const std::string tar =
        build_tar({file_entry("helper", "helper data"), file_entry("tool", "new version")});

    // The mismatch comes back as an error Status, not a Stop. The error names the destination
    // path, the expected digest and the one actually computed.
    auto done = extract(tar, {wrong, right});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "checksum mismatch for " + (target / "tool").string() + ": expected " +
                                sha256_hex("something else") + ", got " + sha256_hex("new version"));
    // The mismatched data never replaces the old file, while "helper", whose digest matches, is
    // written.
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
    // Cutting the gzip stream in half ends it inside the 300 KiB payload, so decoding fails while
    // the member's data is being written.
    auto done =
        install::extract_members(decoder_over(work, gz.substr(0, gz.size() / 2)), list, target, 0, {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "unexpected end of gzip stream");
    EXPECT_EQ(read_file(target / "tool"), "old version");
    EXPECT_EQ(tree_of(target), (std::vector<std::string>{"tool"}));
}

TEST_F(TarExtract, FolderCreationFailureIsReturned) {
    // A regular file stands where the "bin" folder must go, so making the folder fails, and the OS
    // error text is carried in the Status.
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
    // "first" was installed before the damaged header was reached, and "second" never is.
    EXPECT_EQ(read_file(target / "first"), "1");
    EXPECT_FALSE(fs::exists(target / "second"));
}

TEST_F(TarExtract, TemporaryFileFailureIsAnErrorWithItsPath) {
    // A folder whose path leaves no room for the temporary file's name: the
    // folder can be made, the file in it cannot (whoever runs the test).
    std::string dest;
    // The number of characters in the full path of the folder that will hold the file.
    const auto length = [&] { return (target / dest).string().size(); };
    // Components of 250 'd' characters are added while one more would still fit under 4090. The
    // remainder is padded with 'e' so the folder path is exactly 4090 characters, with every
    // component at most 250 long. The folder can then be created, but a temporary file name inside
    // it is too long for the system.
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
    // The error's path is the temporary file beside the dest, whose name has the ".tmp-" prefix.
    EXPECT_NE(done.error().find("/.tmp-"), std::string::npos);
}

// ---- the whole installer, against a loopback server ----

class TarInstall : public testing::Test {
protected:
    NoProxyEnv no_proxy;
    TempDir dir;
    // XDG_CACHE_HOME points into dir, so the download folder the tests inspect is
    // dir/cache/quarnel.
    ScopedEnv cache_env{"XDG_CACHE_HOME", (dir / "cache").string()};
    HttpServer server;
    fs::path target = dir / "target";
    fs::path archive_folder = dir / "cache/quarnel";

    void SetUp() override { fs::create_directory(target); }

    // Strip defaults to 1, matching archives whose entries sit under one top folder.
    static definition::TarBinaryDefinition definition(std::vector<definition::TarMemberDefinition> members,
                                                      std::uint8_t strip = 1) {
        definition::TarBinaryDefinition d;
        d.strip_components = strip;
        d.members = std::move(members);
        return d;
    }

    Status install(const std::string& path, const definition::TarBinaryDefinition& d, bool dry_run = false) {
        return install::process_tar_definition(server.url(path), d, target, options_with(dry_run));
    }

    // Returns the message of the Stop that run throws, or "(no stop)" if it returns normally.
    static std::string stop_message(const std::function<void()>& run) {
        try {
            run();
        } catch (const Stop& stopped) {
            return stopped.message;
        }
        return "(no stop)";
    }
};

// The ".tar.bz2" name picks bzip2. The cache folder is created for the download and emptied
// afterwards, and exactly one request is made.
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

// Neither a member whose checksum matches the installed file nor an empty member list causes a
// download.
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
    // The folder destination fails the check before any download, even though the other member is
    // current.
    auto failed = install("/tool.tar.gz", definition({current, unreadable}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "destination " + quarnel::quoted(target / "unreadable") +
                                  " is a directory, not a regular file; remove it or choose another dest");
    EXPECT_EQ(server.request_count(), 0u);
    // No cache folder is created unless a download is going to happen.
    EXPECT_FALSE(fs::exists(dir / "cache"));
    EXPECT_EQ(read_file(target / "tool"), "current");
}

// A ".rar" name reaches an unimplemented format, and names with no extension whose content matches
// no known format stop with the name in the message.
TEST_F(TarInstall, StopsWhenNeitherNameNorContentTellsTheFormat) {
    server.serve("/tool.rar", pseudo_random_bytes(2000));
    server.serve("/get", "just some text\n");
    server.serve("/dir/", pseudo_random_bytes(2000));
    const auto d = definition({member("tool")});
    EXPECT_EQ(stop_message([&] { (void)install("/tool.rar", d); }), "not yet implemented: unimplemented");
    EXPECT_EQ(stop_message([&] { (void)install("/get?name=tool.tar.gz", d); }),
              "archive file name should have an extension: \"get\"");
    EXPECT_EQ(stop_message([&] { (void)install("/dir/", d); }),
              "archive file name should have an extension: \"\"");
    // The name and the content are looked at after the download.
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_TRUE(fs::is_empty(archive_folder));
    EXPECT_TRUE(fs::is_empty(target));

    // The URL is checked before the members.
    EXPECT_EQ(stop_message([&] {
                  (void)install::process_tar_definition("http://127.0.0.1:99999/t.tar.gz", definition({}),
                                                        target, {});
              }),
              "template URL should be valid: \"Port number was not a decimal number between 0 and 65535\"");
}

// When the name has no archive extension, or its extension is not an archive one, the downloaded
// bytes pick the format: gzip, zstd, bzip2, plain tar or xz.
TEST_F(TarInstall, ContentDecidesWhenTheNameDoesNot) {
    const std::string tar = build_tar({file_entry("x/tool", "new")});
    const std::pair<const char*, std::string> cases[] = {
        {"/get?name=tool.tar.gz", gzip_compress(tar)},
        {"/dir/", zstd_compress(tar)},
        {"/tool.bin", bzip2_compress(tar)},
        {"/download", tar},
        {"/tool-1.0", xz_compress(tar)},
    };
    for (const auto& [path, body] : cases) {
        fs::remove_all(target);
        fs::create_directory(target);
        // The server is registered under the path without its query, while the request keeps the
        // query.
        server.serve(std::string(path).substr(0, std::string(path).find('?')), body);
        auto done = install(path, definition({member("tool")}));
        ASSERT_TRUE(done) << path << ": " << done.error();
        EXPECT_EQ(read_file(target / "tool"), "new") << path;
    }
    EXPECT_TRUE(fs::is_empty(archive_folder));
}

// When the name gives a format, content of another format stops the run. Text content is quoted,
// and a zip is pointed to the zip action.
TEST_F(TarInstall, NameAndContentThatDisagreeStop) {
    const std::string tar = build_tar({file_entry("x/tool", "new")});
    const std::string html = "<!DOCTYPE html>\n<html><head><title>404</title></head></html>\n";
    const std::pair<const char*, std::string> cases[] = {
        {"/tool.tar.gz", html},
        {"/tool.tgz", zstd_compress(tar)},
        {"/tool.tar", gzip_compress(tar)},
        {"/tool.tar", "Not Found"},
        {"/tool.tar.zst", build_zip({file_entry("x/tool", "new")})},
        {"/download", build_zip({file_entry("x/tool", "new")})},
    };
    const char* expected[] = {
        "archive should be a gzip stream: tool.tar.gz starts with \"<!DOCTYPE html>\"",
        "archive should be a gzip stream: tool.tgz is a zstd stream",
        "archive should be a plain tar archive: tool.tar is a gzip stream",
        "archive should be a plain tar archive: tool.tar starts with \"Not Found\"",
        "archive should be a zstd stream: tool.tar.zst is a zip archive",
        "archive should be a tar archive: download is a zip archive, which `action = \"zip\"` reads",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        server.serve(cases[i].first, cases[i].second);
        EXPECT_EQ(stop_message([&] { (void)install(cases[i].first, definition({member("tool")})); }),
                  expected[i]);
    }
    EXPECT_TRUE(fs::is_empty(archive_folder));
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(TarInstall, DownloadErrorsAreReturnedAndLeaveNothingBehind) {
    // A 404 comes back as an error Status holding the status code, and neither the cache folder
    // nor target keeps anything.
    server.serve_status("/missing.tar.gz", 404);
    auto done = install("/missing.tar.gz", definition({member("tool")}));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("404"), std::string::npos) << done.error();
    EXPECT_TRUE(fs::is_empty(archive_folder));
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(TarInstall, CacheFolderThatCannotBeMadeIsReturned) {
    // A regular file where the cache folder goes makes folder creation fail, and the OS error text
    // ends the returned error.
    write_file(dir / "cache", "a file where the cache folder should be");
    server.serve("/tool.tar.gz", gzip_compress(build_tar({file_entry("x/tool", "new")})));
    auto done = install("/tool.tar.gz", definition({member("tool")}));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().ends_with("(os error 20)") || done.error().ends_with("(os error 17)"))
        << done.error();
    // The cache folder is made before the request, so its failure means no request is sent.
    EXPECT_EQ(server.request_count(), 0u);
}
