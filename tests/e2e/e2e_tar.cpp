/*
 * Runs the built program end to end against tar definitions and archives served by the fixture's
 * HTTP server, then checks the installed files, their modes, the log records on stderr, the stop
 * line and the server's request count. tar_definition renders the definition text, and TarEndToEnd
 * adds helpers that write it as tool.toml and point source_url at the server. Every test follows
 * one order: serve an archive, define, run, then inspect target_dir, archive_folder and the
 * server.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "definition/build_triple.hpp"
#include "support/archive_builder.hpp"
#include "support/e2e.hpp"
#include "support/fixtures.hpp"

using namespace quarnel;
using namespace quarnel::test;
namespace fs = std::filesystem;

namespace {

using test::mode_of;
using test::sha256_hex;

// One installed member. Both name and dest take dest, so the stripped archive path and the
// installed path are the same. perms is written unquoted, so "0o755" becomes a TOML octal integer.
struct Member {
    std::string dest;
    std::string checksum; // empty: no entry for this machine
    std::string perms = "0o755";
};

// A tar definition with members whose checksums are keyed by this build's triple.
std::string tar_definition(const std::string& url_line, const std::vector<Member>& members, int strip = 1) {
    // strip becomes strip_components. The default of 1 drops the single top folder, such as
    // "tool-1.0/" or "pkg/", that these tests' archives use.
    std::string text = url_line + "\naction = \"tar\"\nstrip_components = " + std::to_string(strip) + "\n";
    // With no members, an explicit empty array is written, because no [[members]] table would
    // otherwise add the key.
    if (members.empty()) {
        text += "members = []\n";
    }
    for (const Member& m : members) {
        // Each member becomes one array-of-tables entry. Argument {0} fills both name and dest,
        // and the member ends with its checksum values table header.
        text += fmt::format(
            "\n[[members]]\nname = \"{0}\"\ndest = \"{0}\"\nperms = {1}\n[members.checksum.values]\n", m.dest,
            m.perms);
        // The values table header is always written. Only the line keyed by this build's triple is
        // left out.
        if (!m.checksum.empty()) {
            text += fmt::format("{} = \"{}\"\n", k_build_triple, m.checksum);
        }
    }
    return text;
}

class TarEndToEnd : public EndToEnd {
protected:
    // The cache folder under the test home that downloads go into. Successful and failed runs are
    // both expected to leave it empty.
    fs::path archive_folder = home / ".cache/quarnel";

    // Each call writes the definition under the same name, tool.toml. The compression loop calls
    // it once per case with a new URL.
    void define(const std::string& text) const { write_definition("tool.toml", text); }

    // Renders the TOML line that points source_url at the given path on the fixture's server.
    std::string source(const std::string& path) const { return "source_url = \"" + server.url(path) + "\""; }
};

// The prefix of info records from the tar definition. Checks compare whole records that start with
// it.
const std::string k_tag = "INFO  quarnel::definitions::tar] ";

} // namespace

TEST_F(TarEndToEnd, InstallsFromEachCompressionThenSkips) {
    // The tool is a shell header followed by 102400 pseudo random bytes. Its SHA-256 is the member
    // checksum in every case.
    const std::string program = "#!/bin/sh\necho tool\n" + pseudo_random_bytes(100 * 1024);
    // After stripping one component, the entries are named "", "tool" and "README", which match
    // the three member records checked below. Only tool is a member, so README must not be
    // installed.
    const std::string tar = build_tar({directory_entry("tool-1.0/"), file_entry("tool-1.0/tool", program),
                                       file_entry("tool-1.0/README", "docs")});
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {{"tool-1.0.tar.gz", gzip_compress(tar)},
                          {"tool-1.0.tar.xz", xz_compress(tar)},
                          {"tool-1.0.tar.bz2", bzip2_compress(tar)}};
    // The server's count is cumulative across cases, so this tracks the expected running total:
    // one download per case.
    std::size_t requests = 0;
    for (const Case& c : cases) {
        // Clearing target_dir makes each case's first run install from scratch and makes the
        // listing hold only tool.
        fs::remove_all(target_dir);
        fs::create_directories(target_dir);
        server.serve(std::string("/releases/") + c.name, c.body);
        define(tar_definition(source(std::string("/releases/") + c.name), {{"tool", sha256_hex(program)}}));

        // Debug level for the tar module enables the "Fetching" and "tar member" records checked
        // below.
        const auto first = run({}, {{"QUARNEL_LOG", "info,quarnel::definitions::tar=debug"}});
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(read_file(target_dir / "tool"), program) << c.name;
        EXPECT_EQ(mode_of(target_dir / "tool"), 0755u);
        EXPECT_EQ(list_dir(target_dir), (std::vector<std::string>{"tool"}));
        EXPECT_TRUE(has_record(first.err, "DEBUG quarnel::definitions::tar] Fetching tar from \"" +
                                              server.url(std::string("/releases/") + c.name) + "\" into \"" +
                                              (archive_folder / c.name).string() + "\""))
            << first.err;
        for (const char* member : {"\"\"", "\"tool\"", "\"README\""}) {
            EXPECT_TRUE(
                has_record(first.err, std::string("DEBUG quarnel::definitions::tar] tar member: ") + member))
                << first.err;
        }
        EXPECT_TRUE(has_record(first.err, k_tag + "will extract 'tool' into '" +
                                              (target_dir / "tool").string() + "' with permissions 755"))
            << first.err;
        // The downloaded archive must not stay in the cache after a successful install.
        EXPECT_TRUE(fs::is_empty(archive_folder));
        EXPECT_EQ(server.request_count(), ++requests);

        // Same definition again: the installed file already matches the checksum, so no member
        // needs work and no new request may be made.
        const auto second = run();
        ASSERT_EQ(second.status, 0) << second.err;
        EXPECT_TRUE(has_record(second.err, k_tag + "No members to update, skipping")) << second.err;
        EXPECT_EQ(server.request_count(), requests) << "the second run downloaded again";
    }
}

TEST_F(TarEndToEnd, DryRunReportsAndWritesNothing) {
    // Pre-existing content that matches neither checksum, so both members count as needing
    // extraction.
    write_file(target_dir / "tool", "installed");
    // pkg/tool appears twice. Both copies produce a "will extract" record, which is why tool is
    // listed twice in the expected records.
    const std::string tar = build_tar(
        {file_entry("pkg/tool", "one"), file_entry("pkg/tool", "two"), file_entry("pkg/bin/helper", "h")});
    server.serve("/pkg.tar.gz", gzip_compress(tar));
    define(tar_definition(source("/pkg.tar.gz"),
                          {{"tool", sha256_hex("two")}, {"bin/helper", sha256_hex("h"), "0o644"}}));
    const auto result = run({"--dry-run"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string suffix = " -- dry run, skipping";
    std::vector<std::string> extracts;
    for (const auto& line : records(result.err)) {
        if (line.starts_with(k_tag + "will extract")) {
            extracts.push_back(line);
        }
    }
    const std::string tool = k_tag + "will extract 'tool' into '" + (target_dir / "tool").string() +
                             "' with permissions 755" + suffix;
    EXPECT_EQ(extracts, (std::vector<std::string>{tool, tool,
                                                  k_tag + "will extract 'bin/helper' into '" +
                                                      (target_dir / "bin/helper").string() +
                                                      "' with permissions 644" + suffix}));
    // Nothing was written: the old file keeps its content and no bin folder appears.
    EXPECT_EQ(list_dir(target_dir), (std::vector<std::string>{"tool"}));
    EXPECT_EQ(read_file(target_dir / "tool"), "installed");
    EXPECT_EQ(server.request_count(), 1u); // entries are only known from the archive
}

TEST_F(TarEndToEnd, NothingToUpdateMakesNoRequestAndNoCacheFolder) {
    // The installed file already matches its checksum, so the run skips before any download. The
    // URL is never served and the cache folder is never created.
    write_file(target_dir / "tool", "current");
    define(tar_definition(source("/pkg.tar.gz"), {{"tool", sha256_hex("current")}}));
    const auto result = run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(has_record(result.err, k_tag + "No members to update, skipping")) << result.err;
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(fs::exists(home / ".cache"));
}

TEST_F(TarEndToEnd, StopsForAnUnknownExtensionAndContentAfterTheDownload) {
    server.serve("/pkg.7z", pseudo_random_bytes(4096));
    // The .7z name selects no decompressor. The archive is still downloaded once before the run
    // stops with status 101, and the cache and target stay empty.
    define(tar_definition(source("/pkg.7z"), {{"tool", ""}}));
    const auto result = run();
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(stop_line(result.err), "quarnel: not yet implemented: unimplemented");
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(fs::is_empty(archive_folder));
    EXPECT_TRUE(fs::is_empty(target_dir));
}

TEST_F(TarEndToEnd, StopsWhenTheDataIsNotWhatTheNameSays) {
    // The name promises gzip but the bytes are xz. The stop line names both the expected and the
    // detected format.
    server.serve("/pkg.tar.gz", xz_compress(build_tar({file_entry("pkg/tool", "x")})));
    define(tar_definition(source("/pkg.tar.gz"), {{"tool", ""}}));
    const auto result = run();
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(stop_line(result.err), "quarnel: archive should be a gzip stream: pkg.tar.gz is an xz stream");
    EXPECT_TRUE(fs::is_empty(target_dir));
}

TEST_F(TarEndToEnd, UnfillableUrlTemplateStops) {
    // The URL template holds a placeholder, {nope}, that cannot be filled, so the run stops before
    // any request.
    define("action = \"tar\"\nstrip_components = 0\nmembers = []\n[source_urls]\n" +
           std::string(k_build_triple) + " = \"" + server.url("/{nope}.tar.gz") + "\"\n");
    const auto result = run();
    EXPECT_EQ(result.status, 101);
    EXPECT_TRUE(stop_line(result.err).starts_with("quarnel: template URL should interpolate correctly: "))
        << result.err;
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TarEndToEnd, ChecksumMismatchKeepsTheInstalledFile) {
    // The archive's bytes do not match the checksum. The stop line reports both hashes, and the
    // installed "old" file stays untouched with nothing added beside it.
    write_file(target_dir / "tool", "old");
    server.serve("/pkg.tar.xz", xz_compress(build_tar({file_entry("pkg/tool", "tampered")})));
    define(tar_definition(source("/pkg.tar.xz"), {{"tool", sha256_hex("expected")}}));
    const auto result = run();
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(stop_line(result.err),
              "quarnel: config file should process successfully: \"checksum mismatch for " +
                  (target_dir / "tool").string() + ": expected " + sha256_hex("expected") + ", got " +
                  sha256_hex("tampered") + "\"");
    EXPECT_EQ(read_file(target_dir / "tool"), "old");
    EXPECT_EQ(list_dir(target_dir), (std::vector<std::string>{"tool"}));
}

TEST_F(TarEndToEnd, ReplacesARunningProgram) {
    // The bytes of /bin/sleep give a real executable that can keep running while it is replaced.
    const std::string sleep_binary = read_file("/bin/sleep");
    server.serve("/v1.tar.gz", gzip_compress(build_tar({file_entry("v1/sleeper", sleep_binary, 0755)})));
    define(tar_definition(source("/v1.tar.gz"), {{"sleeper", sha256_hex(sleep_binary)}}));
    const auto installed = run();
    ASSERT_EQ(installed.status, 0) << installed.err;

    const std::string program = (target_dir / "sleeper").string();
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    char* const envp[] = {nullptr};
    pid_t pid = -1;
    // Starts the installed copy with argument 30 and an empty environment.
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp), 0);
    // On scope exit Reap kills and reaps the child, so it does not outlive the test even when an
    // ASSERT returns early.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    // The new version differs from the running one (a trailing byte does not stop it from running).
    const std::string updated = sleep_binary + '\n';
    server.serve("/v2.tar.gz", gzip_compress(build_tar({file_entry("v2/sleeper", updated, 0755)})));
    define(tar_definition(source("/v2.tar.gz"), {{"sleeper", sha256_hex(updated)}}));

    const auto result = run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(target_dir / "sleeper"), updated);
    EXPECT_EQ(mode_of(target_dir / "sleeper"), 0755u);
    // With WNOHANG, waitpid returns 0 while the child still runs. Any other value means it exited
    // or could not be waited on.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the running program was disturbed";
    // Only sleeper remains: the replacement left no temporary or backup file in target_dir.
    EXPECT_EQ(list_dir(target_dir), (std::vector<std::string>{"sleeper"}));
}
