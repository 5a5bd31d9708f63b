// Release assets as projects publish them, made by the real tools and
// installed by the built binary from the loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "definition/build_triple.hpp"
#include "support/archive_builder.hpp"
#include "support/e2e.hpp"
#include "support/fixtures.hpp"

using namespace quarnel;
using namespace quarnel::test;
namespace fs = std::filesystem;

namespace {

const std::string k_tag = "INFO  quarnel::definitions::tar] ";

// Fixture for the format tests. The constructor lays out tree/tool-1.0 with bin/tool and a README.
// Each test packs that tree with the real command-line tools, serves the result from the loopback
// server and runs the binary on it.
class Formats : public EndToEnd {
protected:
    TempDir work;
    fs::path tree = work / "tree";
    // The program is a shell script header, then 300 KiB of pseudo-random bytes from seed 11, then
    // 200 KiB of one repeated byte. Compressors therefore meet both hard-to-compress and highly
    // repetitive data, and the file is large enough to span several compressed blocks.
    std::string program =
        "#!/bin/sh\necho tool\n" + pseudo_random_bytes(300 * 1024, 11) + std::string(200 * 1024, 'p');

    // The README gives every archive a second entry that no definition names. A correct install
    // extracts only the named member and leaves the README out.
    Formats() {
        fs::create_directories(tree / "tool-1.0/bin");
        write_file(tree / "tool-1.0/bin/tool", program);
        write_file(tree / "tool-1.0/README", "docs");
    }

    // Runs a shell command in the work folder; the test fails when it does.
    std::string shell(const std::string& command) const {
        ProcessOptions options;
        // The tools run with a minimal environment. They come from /usr/bin or /bin, and HOME
        // points at the work folder rather than the user's home.
        options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", work.path().string()}};
        options.cwd = work.path();
        // The check uses EXPECT rather than ASSERT, so a failing tool marks the test failed but
        // returns normally. Its stdout is still returned; the unzip listing check depends on that.
        const auto result = run_process("/bin/sh", {"-c", command}, options);
        EXPECT_EQ(result.status, 0) << command << ": " << result.err;
        return result.out;
    }

    // The member name and its dest are both `dest`. Matching happens after strip_components = 1
    // drops the top folder, so tool-1.0/bin/tool matches "bin/tool". The checksum is keyed by the
    // build triple of the running platform, so the binary finds a value for itself.
    std::string archive_definition(const std::string& action, const std::string& path,
                                   const std::string& dest, const std::string& checksum) const {
        return fmt::format(
            "source_url = \"{}\"\naction = \"{}\"\nstrip_components = 1\n\n[[members]]\nname = "
            "\"{}\"\ndest = \"{}\"\nperms = 0o755\n[members.checksum.values]\n{} = \"{}\"\n",
            server.url(path), action, dest, dest, k_build_triple, checksum);
    }

    // A direct definition treats the whole download as the program, decompressed when it is
    // compressed. It is installed as target_dir/tool, and no perms line is written.
    std::string direct_definition(const std::string& path, const std::string& checksum) const {
        return fmt::format("source_url = \"{}\"\naction = \"direct\"\ndest = \"tool\"\ndecompress = true\n\n"
                           "[checksum.values]\n{} = \"{}\"\n",
                           server.url(path), k_build_triple, checksum);
    }

    // Installs from `path`, checks the program, then runs again and checks that nothing was fetched.
    void installs_then_skips(const std::string& what, const std::string& definition,
                             std::size_t requests = 1) {
        // Emptying target_dir between loop cases stops a file installed by an earlier case from
        // satisfying this case's checks or being skipped as current.
        fs::remove_all(target_dir);
        fs::create_directories(target_dir);
        write_definition("tool.toml", definition);
        // The request count is taken before the first run because the server is shared across loop
        // cases. `requests` is 1 for a plain download and 2 when a redirect adds a hop.
        const std::size_t before = server.request_count();
        const auto first = run();
        ASSERT_EQ(first.status, 0) << what << "\n" << first.err;
        // Direct definitions install at target_dir/tool and archive definitions at
        // target_dir/bin/tool, so the program is looked for in either place.
        const fs::path installed =
            fs::exists(target_dir / "tool") ? target_dir / "tool" : target_dir / "bin/tool";
        // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing both half-megabyte
        // strings, which EXPECT_EQ would do.
        EXPECT_TRUE(read_file(installed) == program) << what;
        EXPECT_EQ(server.request_count(), before + requests) << what;
        const auto second = run();
        ASSERT_EQ(second.status, 0) << what << "\n" << second.err;
        // The second run must judge the installed file current from its checksum and make no
        // request at all. Any fetch would raise the count above before + requests.
        EXPECT_EQ(server.request_count(), before + requests) << what << ": the second run downloaded again";
        // Neither run may leave temporary files anywhere under home.
        EXPECT_TRUE(temp_files_in(home.path()).empty()) << what;
    }
};

} // namespace

// The tar cases cover plain tar and tar compressed with zstd, gzip, xz and bzip2, under several
// extensions including an upper-case one. The zip cases cover deflated entries, stored entries
// (-0), forced zip64 (-fz), forced data descriptors (-fd), and a zip written to a pipe from a name
// list.
TEST_F(Formats, EveryArchiveFormatInstallsThenSkips) {
    struct Case {
        const char* file;
        const char* command; // makes `file` in the work folder from tree/
        const char* action;
    };
    const Case cases[] = {
        {"tool-1.0.tar", "tar -C tree -cf tool-1.0.tar tool-1.0", "tar"},
        {"tool-1.0.tar.zst", "tar -C tree -cf - tool-1.0 | zstd -q -19 -o tool-1.0.tar.zst", "tar"},
        {"tool-1.0.tzst", "tar -C tree --zstd -cf tool-1.0.tzst tool-1.0", "tar"},
        {"tool-1.0.tgz", "tar -C tree -czf tool-1.0.tgz tool-1.0", "tar"},
        {"tool-1.0.TAR.GZ", "tar -C tree -czf tool-1.0.TAR.GZ tool-1.0", "tar"},
        {"tool-1.0.txz", "tar -C tree -cJf tool-1.0.txz tool-1.0", "tar"},
        {"tool-1.0.tbz", "tar -C tree -cjf tool-1.0.tbz tool-1.0", "tar"},
        {"tool-1.0.tbz2", "tar -C tree -cjf tool-1.0.tbz2 tool-1.0", "tar"},
        {"tool-1.0.zip", "cd tree && zip -q -r ../tool-1.0.zip tool-1.0", "zip"},
        {"tool-1.0-stored.zip", "cd tree && zip -q -0 -r ../tool-1.0-stored.zip tool-1.0", "zip"},
        {"tool-1.0-zip64.zip", "cd tree && zip -q -fz -r ../tool-1.0-zip64.zip tool-1.0", "zip"},
        {"tool-1.0-streamed.zip", "cd tree && zip -q -fd -r ../tool-1.0-streamed.zip tool-1.0", "zip"},
        {"tool-1.0-piped.zip", "cd tree && find tool-1.0 | zip -q -@ - > ../tool-1.0-piped.zip", "zip"},
    };
    for (const Case& c : cases) {
        shell(c.command);
        server.serve(std::string("/r/") + c.file, read_file(work / c.file));
        installs_then_skips(c.file, archive_definition(c.action, std::string("/r/") + c.file, "bin/tool",
                                                       sha256_hex(program)));
        // Only the requested member and its folder appear in the target. README and the stripped
        // tool-1.0 folder are not extracted.
        EXPECT_EQ(tree_of(target_dir), (std::vector<std::string>{"bin", "bin/tool"})) << c.file;
    }
}

// whole.tar is split at byte 200000 into a and b. Each half is compressed on its own and the
// results are appended into one file. An installer that stops after the first stream would see a
// truncated tar, and the program checksum would fail.
TEST_F(Formats, MultiStreamArchivesInstallWhole) {
    shell("tar -C tree -cf whole.tar tool-1.0 && head -c 200000 whole.tar > a && tail -c +200001 whole.tar > "
          "b");
    struct Case {
        const char* file;
        const char* command;
    };
    // pigz -i and pbzip2 -b1 -p2 produce files made of independent blocks or streams, as parallel
    // compressors publish them, rather than splicing by hand.
    const Case cases[] = {
        {"cat.tar.gz", "gzip -c a > cat.tar.gz && gzip -c b >> cat.tar.gz"},
        {"pigz.tar.gz", "pigz -c a > pigz.tar.gz && pigz -c -i b >> pigz.tar.gz"},
        {"pbzip2.tar.bz2", "pbzip2 -c -b1 -p2 < whole.tar > pbzip2.tar.bz2"},
        {"cat.tar.xz", "xz -c a > cat.tar.xz && xz -c b >> cat.tar.xz"},
        {"cat.tar.zst", "zstd -q -c a > cat.tar.zst && zstd -q -c b >> cat.tar.zst"},
    };
    for (const Case& c : cases) {
        shell(c.command);
        server.serve(std::string("/") + c.file, read_file(work / c.file));
        installs_then_skips(
            c.file, archive_definition("tar", std::string("/") + c.file, "bin/tool", sha256_hex(program)));
    }
    // The parallel compressor really wrote several streams.
    const std::string pbzip2 = read_file(work / "pbzip2.tar.bz2");
    std::size_t streams = 0;
    // Each bzip2 stream starts with "BZh" and a level digit, followed at once by its first block
    // magic. A block magic whose four preceding bytes begin with "BZh" therefore marks a new
    // stream. Later blocks inside the same stream do not match. With roughly 500 KiB of tar and
    // 100 kB blocks, several streams are expected.
    for (auto at = pbzip2.find("1AY&SY"); at != std::string::npos; at = pbzip2.find("1AY&SY", at + 1)) {
        streams += at >= 4 && pbzip2.compare(at - 4, 3, "BZh") == 0 ? 1 : 0; // a stream header, then a block
    }
    EXPECT_GT(streams, 2u);
}

// Neither URL path has an extension to go by. /latest redirects to /download, so that install
// costs 2 requests. The zstd and zip assets must be recognised from their bytes.
TEST_F(Formats, UrlsWithoutExtensionInstallByContent) {
    shell("tar -C tree -cf - tool-1.0 | zstd -q -o asset && cd tree && zip -q -r ../asset.zip tool-1.0");
    server.serve("/download", read_file(work / "asset"));
    server.redirect("/latest", "/download");
    installs_then_skips("redirect to zstd",
                        archive_definition("tar", "/latest", "bin/tool", sha256_hex(program)), 2);
    server.serve("/get", read_file(work / "asset.zip"));
    installs_then_skips("zip",
                        archive_definition("zip", "/get?file=tool.zip", "bin/tool", sha256_hex(program)));
}

// An HTML rate-limit page is served under a .tar.gz name. The run must stop with status 101 and
// quote the start of the page. The existing bin/tool must stay untouched, and no temporary files
// may be left.
TEST_F(Formats, AnErrorPageUnderAnArchiveNameStopsClearly) {
    fs::create_directories(target_dir / "bin");
    write_file(target_dir / "bin/tool", "old");
    server.serve("/tool.tar.gz", "<!DOCTYPE html>\n<html><body>rate limit exceeded</body></html>\n");
    write_definition("tool.toml", archive_definition("tar", "/tool.tar.gz", "bin/tool", sha256_hex(program)));
    const auto result = run();
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(stop_line(result.err),
              "quarnel: archive should be a gzip stream: tool.tar.gz starts with \"<!DOCTYPE html>\"");
    EXPECT_EQ(read_file(target_dir / "bin/tool"), "old");
    EXPECT_EQ(tree_of(target_dir), (std::vector<std::string>{"bin", "bin/tool"}));
    EXPECT_TRUE(temp_files_in(home.path()).empty());
}

// pkg/bin is a symlink to a folder outside the archive, and ../escaped is an entry whose path
// climbs above the archive root.
TEST_F(Formats, ZipEntriesNeverWriteOutsideTheirDestination) {
    // An entry climbing out of the archive and a link to a folder outside
    // it, made with the zip tool (-y keeps links as links).
    const fs::path outside = home / "outside";
    fs::create_directories(outside);
    fs::create_directories(tree / "pkg");
    fs::create_symlink(outside, tree / "pkg/bin");
    write_file(tree / "pkg/tool", "payload");
    write_file(work / "escaped", "evil");
    shell("cd tree && zip -q -y ../evil.zip pkg/bin pkg/tool ../escaped");
    // This assertion confirms that zip kept the ../ prefix in the stored name; without it the
    // climbing case would not be exercised.
    ASSERT_NE(shell("unzip -l evil.zip").find("../escaped"), std::string::npos);
    server.serve("/evil.zip", read_file(work / "evil.zip"));
    // A second member, x, is appended with dest "../escaped" and an empty checksum table.
    write_definition("tool.toml",
                     archive_definition("zip", "/evil.zip", "tool", sha256_hex("payload")) +
                         "\n[[members]]\nname = \"x\"\ndest = \"../escaped\"\nchecksum.values = {}\n");
    // The climbing entry matches no member once stripped, so that member is
    // reported as missing from the archive, after the other was installed.
    const auto result = run();
    EXPECT_EQ(result.status, 101);
    EXPECT_TRUE(stop_line(result.err)
                    .starts_with("quarnel: with strip_components = 1, archive has no entry \"../escaped\""))
        << result.err;
    // The first member, tool, matched pkg/tool and was installed before the second member failed.
    // The failure does not undo it.
    EXPECT_EQ(read_file(target_dir / "tool"), "payload");
    EXPECT_EQ(tree_of(target_dir), (std::vector<std::string>{"tool"}));
    // Nothing is written into the linked folder or beside home through either entry.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(home / "escaped"));

    // A matched link to a folder outside stops; nothing is written through it.
    write_definition("tool.toml", archive_definition("zip", "/evil.zip", "bin", sha256_hex("payload")));
    const auto linked = run();
    EXPECT_EQ(linked.status, 101);
    EXPECT_EQ(stop_line(linked.err),
              "quarnel: member link should point to a file inside the archive: \"bin\" links to " +
                  quarnel::quoted(outside.string()));
    EXPECT_TRUE(fs::is_empty(outside));
}

// Each program is a single compressed file. The direct definition sets no perms, yet the installed
// program must end up 0755. tool-linux is zstd data with no telling extension, so it is detected
// by content. pigz -b 128 -i writes independent 128 KiB blocks.
TEST_F(Formats, SingleCompressedProgramsInstallThenSkip) {
    write_file(work / "tool", program);
    const std::pair<const char*, const char*> cases[] = {
        {"tool-x86_64-unknown-linux-gnu.gz", "gzip -c tool > tool-x86_64-unknown-linux-gnu.gz"},
        {"tool_linux_amd64.bz2", "bzip2 -c tool > tool_linux_amd64.bz2"},
        {"tool.xz", "xz -c tool > tool.xz"},
        {"tool.zst", "zstd -q -c tool > tool.zst"},
        {"tool-pigz.gz", "pigz -c -b 128 -i tool > tool-pigz.gz"},
        {"tool-linux", "zstd -q -c tool > tool-linux"}, // by content
    };
    for (const auto& [file, command] : cases) {
        shell(command);
        server.serve(std::string("/") + file, read_file(work / file));
        installs_then_skips(file, direct_definition(std::string("/") + file, sha256_hex(program)));
        EXPECT_EQ(mode_of(target_dir / "tool"), 0755u) << file;
        EXPECT_EQ(tree_of(target_dir), (std::vector<std::string>{"tool"})) << file;
    }
}

// Every case leaves target_dir/tool as "old" and target_dir holding that one file and nothing
// else. The cases are: a wrong checksum; a gzip file cut in half; xz data named .gz; an HTML page
// named .gz; an uncompressed program with no extension; and a 404.
TEST_F(Formats, SingleCompressedProgramFailuresKeepTheOldFile) {
    write_file(work / "tool", program);
    shell("gzip -c tool > tool.gz && xz -c tool > tool.xz");
    server.serve("/tool.gz", read_file(work / "tool.gz"));
    const std::string gz = read_file(work / "tool.gz");
    server.serve("/cut.gz", gz.substr(0, gz.size() / 2));
    server.serve("/named.gz", read_file(work / "tool.xz"));
    server.serve("/page.gz", "<html>maintenance</html>");
    server.serve("/tool", program); // not compressed at all
    server.serve_status("/missing.gz", 404);
    struct Case {
        const char* path;
        std::string checksum;
        std::string stop;
    };
    const Case cases[] = {
        {"/tool.gz", sha256_hex("expected"),
         "quarnel: config file should process successfully: \"checksum mismatch for " +
             (target_dir / "tool").string() + ": expected " + sha256_hex("expected") + ", got " +
             sha256_hex(program) + "\""},
        {"/cut.gz", sha256_hex(program),
         "quarnel: config file should process successfully: \"unexpected end of gzip stream\""},
        {"/named.gz", sha256_hex(program),
         "quarnel: program should be a gzip stream: named.gz is an xz stream"},
        {"/page.gz", sha256_hex(program),
         "quarnel: program should be a gzip stream: page.gz starts with \"<html>maintenance</html>\""},
        {"/tool", sha256_hex(program),
         "quarnel: program should be a gzip, xz, bzip2 or zstd stream: tool is data of no known format"},
        {"/missing.gz", sha256_hex(program),
         "quarnel: config file should process successfully: \"HTTP status client error (404 Not Found) for "
         "url (" +
             server.url("/missing.gz") + ")\""},
    };
    for (const Case& c : cases) {
        // The old file is rewritten before each case, so every case checks the keep-the-old-file
        // rule on its own.
        write_file(target_dir / "tool", "old");
        write_definition("tool.toml", direct_definition(c.path, c.checksum));
        const auto result = run();
        EXPECT_EQ(result.status, 101) << c.path;
        EXPECT_EQ(stop_line(result.err), c.stop) << c.path;
        EXPECT_EQ(read_file(target_dir / "tool"), "old") << c.path;
        // list_dir must show only "tool", so no temporary file survives the failure.
        EXPECT_EQ(list_dir(target_dir), (std::vector<std::string>{"tool"})) << c.path;
    }
}
