/*
 * Runs the built binary end to end against a local HTTP server for definitions whose action is
 * "direct". Each test writes one TOML definition through `define` and runs the program, often
 * several times in a row against the same folders. It then checks the exit status, records on
 * standard error, the server's request count, and the contents and mode of files in the target
 * folder. The fixture serves a 50,000-byte body at "/tool", and most definitions pin that body's
 * SHA-256, so a match shows the served bytes landed unchanged.
 */
#include "base/sha256.hpp"

#include "support/e2e.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quarnel {
namespace {

using test::mode_of;
using test::pattern_bytes;
using test::sha256_hex;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EndToEnd;
using test::has_record;
using test::stop_line;
using test::wait_until;

// Adds to EndToEnd's server, folders and run helpers a fixed body at "/tool" and a writer for the
// single definition file.
class DirectEndToEnd : public EndToEnd {
protected:
    // Members are built before the constructor body runs, so `body` is already filled here and the
    // server sends the same bytes the tests hash.
    DirectEndToEnd() { server.serve("/tool", body); }

    // A direct definition whose checksum is looked up under the key "any".
    void define(const std::string& url, const std::string& dest, std::optional<std::string> checksum,
                const std::string& perms = "0o755") {
        // Built by plain concatenation, so every argument lands verbatim in the TOML text. `perms`
        // is left unquoted, so "0o755" is read as a TOML octal integer, not a string.
        std::string text = "source_url = \"" + url + "\"\naction = \"direct\"\ndest = \"" + dest +
                           "\"\nperms = " + perms + "\n\n[checksum]\nkey = \"any\"\n\n[checksum.values]\n";
        // With nullopt the [checksum.values] table stays empty, which is how the missing-checksum
        // test reaches the warning about key "any".
        if (checksum) {
            text += "any = \"" + *checksum + "\"\n";
        }
        // The file name is always tool.toml, so a second `define` in one test replaces the earlier
        // definition instead of adding another.
        write_definition("tool.toml", text);
    }

    // The download record as has_record compares it, with the destination shown as the absolute
    // path under target_dir.
    std::string downloading_line(const std::string& url, const std::string& dest) const {
        return "INFO  quarnel::definitions::direct] downloading " + url + " directly into " +
               (target_dir / dest).string();
    }

    // 50,000 bytes, which the progress bar test expects to see printed as 50.00 kB.
    std::string body = pattern_bytes(50'000);
};

TEST_F(DirectEndToEnd, InstallsThenSkipsCurrentFileAndRefetchesAChangedOne) {
    define(server.url("/tool"), "tool", sha256_hex(body));

    const auto first = run();
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(has_record(first.err, downloading_line(server.url("/tool"), "tool"))) << first.err;
    EXPECT_EQ(test::read_file(target_dir / "tool"), body);
    EXPECT_EQ(mode_of(target_dir / "tool"), 0755u);
    EXPECT_EQ(test::list_dir(target_dir), std::vector<std::string>{"tool"});
    EXPECT_EQ(server.request_count(), 1u);

    // On the second run the file on disk already hashes to the pinned checksum, so both skip
    // records appear and the request count stays at 1.
    const auto again = run({}, {{"QUARNEL_LOG", "debug"}});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(
        has_record(again.err, "INFO  quarnel::download] Actual checksum matches expected, skipping download"))
        << again.err;
    EXPECT_TRUE(has_record(again.err, "DEBUG quarnel::definitions::direct] skipping re-download"))
        << again.err;
    EXPECT_EQ(server.request_count(), 1u);

    // Changes both the content and the mode (to 0600), so the third run has to refetch, making the
    // count 2, and must also restore the definition's 0755.
    test::write_file(target_dir / "tool", "tampered");
    fs::permissions(target_dir / "tool", fs::perms::owner_read | fs::perms::owner_write);
    const auto changed = run();
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(test::read_file(target_dir / "tool"), body);
    EXPECT_EQ(mode_of(target_dir / "tool"), 0755u);
}

TEST_F(DirectEndToEnd, PermissionsAreTheDefinitions) {
    define(server.url("/tool"), "tool", sha256_hex(body), "0o640");
    const auto result = run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(mode_of(target_dir / "tool"), 0640u);
}

TEST_F(DirectEndToEnd, DryRunChangesNothing) {
    define(server.url("/tool"), "tool", sha256_hex(body));
    // With no file present, the download record gets the dry-run suffix and the target folder
    // stays empty.
    const auto missing = run({"--dry-run"});
    ASSERT_EQ(missing.status, 0) << missing.err;
    EXPECT_TRUE(
        has_record(missing.err, downloading_line(server.url("/tool"), "tool") + " -- dry run; skipping"))
        << missing.err;
    EXPECT_TRUE(test::list_dir(target_dir).empty());

    test::write_file(target_dir / "tool", "older version");
    // The short form -n does the same; an outdated file is left untouched and neither run makes a
    // request.
    const auto outdated = run({"-n"});
    ASSERT_EQ(outdated.status, 0) << outdated.err;
    EXPECT_EQ(test::read_file(target_dir / "tool"), "older version");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DirectEndToEnd, FailuresStopTheRunAndLeaveTheTargetAsItWas) {
    server.serve_status("/missing", 404);
    // Has the length of a hex SHA-256 but is not the body's digest, so verification must fail.
    const std::string wrong(64, '0');
    // Every stop in this test begins with this prefix and ends the run with status 101.
    const std::string prefix = "quarnel: config file should process successfully: ";

    define(server.url("/missing"), "tool", sha256_hex(body));
    const auto not_found = run();
    EXPECT_EQ(not_found.status, 101);
    EXPECT_EQ(stop_line(not_found.err), prefix + "\"HTTP status client error (404 Not Found) for url (" +
                                            server.url("/missing") + ")\"");
    EXPECT_TRUE(test::list_dir(target_dir).empty());

    // A stale file is placed first, so the mismatch run shows the download is verified before it
    // replaces the target: the old content survives.
    test::write_file(target_dir / "tool", "old version");
    define(server.url("/tool"), "tool", wrong);
    const auto mismatch = run();
    EXPECT_EQ(mismatch.status, 101);
    EXPECT_EQ(stop_line(mismatch.err), prefix + "\"checksum mismatch for " + (target_dir / "tool").string() +
                                           ": expected " + wrong + ", got " + sha256_hex(body) + "\"");
    EXPECT_EQ(test::read_file(target_dir / "tool"), "old version");

    // The destination's folder does not exist; the temporary file is opened inside that folder, so
    // the error names sub/.tmp- followed by six random characters.
    define(server.url("/tool"), "sub/tool", sha256_hex(body));
    const auto no_folder = run();
    EXPECT_EQ(no_folder.status, 101);
    // The prefix's dots are escaped so they match literally, and the random suffix is matched by a
    // six-character class.
    const std::regex attempted(std::regex_replace(prefix, std::regex(R"([.])"), R"(\.)") +
                               R"("No such file or directory \(os error 2\) at path \\")" +
                               target_dir.string() + R"(/sub/\.tmp-[A-Za-z0-9]{6}\\"")");
    EXPECT_TRUE(std::regex_match(stop_line(no_folder.err), attempted)) << no_folder.err;

    // After all three failures only the stale "tool" remains: no temporary file and no sub folder.
    EXPECT_EQ(test::list_dir(target_dir), std::vector<std::string>{"tool"});
}

TEST_F(DirectEndToEnd, SkipChecksumTrustsExistingFilesAndDoesNotVerify) {
    // A checksum that could never match; with --skip-checksum an existing file is kept as it is
    // and no request is made.
    const std::string wrong(64, 'f');
    define(server.url("/tool"), "tool", wrong);
    test::write_file(target_dir / "tool", "some other version");
    const auto existing = run({"--skip-checksum"});
    ASSERT_EQ(existing.status, 0) << existing.err;
    EXPECT_EQ(test::read_file(target_dir / "tool"), "some other version");
    EXPECT_EQ(server.request_count(), 0u);

    // With the file gone the download does happen, and the wrong checksum is still not checked
    // against it.
    fs::remove(target_dir / "tool");
    const auto fresh = run({"--skip-checksum"});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(test::read_file(target_dir / "tool"), body);
}

TEST_F(DirectEndToEnd, MissingChecksumInstallsAndShowsTheDigest) {
    define(server.url("/tool"), "tool", std::nullopt);
    const auto result = run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::read_file(target_dir / "tool"), body);
    EXPECT_TRUE(has_record(result.err, "WARN  quarnel::download] no checksum for key \"any\" in definition; "
                                       "the download's SHA-256 is " +
                                           sha256_hex(body)))
        << result.err;
}

TEST_F(DirectEndToEnd, InterruptRemovesTheTemporaryFile) {
    // Only these 4096 bytes are ever sent, while the response announces 100,000 more, so the
    // client stays in the middle of the download.
    const std::string head = pattern_bytes(4096);
    // Filled by the run_watched callback once the child exists; 0 means not yet, and the wait
    // below requires a positive pid.
    std::atomic<pid_t> child{0};
    // What the server saw when it interrupted the run, for the test thread.
    std::atomic<bool> partial_file_seen{false};
    std::mutex seen_mutex;
    std::string temp_file_at_kill;
    // Called by the server after sending `head`: interrupts the run once those
    // bytes have reached the temporary file, and not at all otherwise.
    const auto interrupt_mid_download = [&] {
        std::vector<std::string> temps;
        // Polls for up to 10 s until the pid is known and exactly one temporary file in the target
        // has reached head's size. On timeout the run is not interrupted, and the test fails
        // through partial_file_seen.
        const bool reached = wait_until(
            [&] {
                temps = test::temp_files_in(target_dir);
                std::error_code error;
                return child.load() > 0 && temps.size() == 1 &&
                       fs::file_size(temps.front(), error) == head.size();
            },
            10s);
        if (!reached) {
            return;
        }
        {
            // The test thread reads the path under the same mutex after the run, so that read is
            // ordered after this write.
            const std::lock_guard lock(seen_mutex);
            temp_file_at_kill = temps.front();
        }
        partial_file_seen = true;
        ::kill(child.load(), SIGTERM); // the pid is known here: 0 would signal our own group
    };
    server.on("/stalling", [&](const httplib::Request&, httplib::Response& response) {
        // The announced length is head plus 100,000 bytes, so after the first chunk the client
        // keeps waiting for more.
        response.set_content_provider(head.size() + 100'000, "application/octet-stream",
                                      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          // The call at offset 0 sends head. Any later call
                                          // interrupts the run, then blocks until release so the
                                          // connection stays open while the child handles SIGTERM.
                                          // Returning false ends the response.
                                          if (offset == 0) {
                                              return sink.write(head.data(), head.size());
                                          }
                                          interrupt_mid_download();
                                          server.wait_for_release(20s);
                                          return false;
                                      });
    });
    define(server.url("/stalling"), "tool", sha256_hex(body));

    // The callback only stores the child's pid for the server thread to signal.
    const auto result = run_watched([&](pid_t pid) { child = pid; });
    // Unblocks the provider in wait_for_release; otherwise it would wait its full 20 s.
    server.release();
    EXPECT_TRUE(partial_file_seen) << "the download never reached a temporary file\n" << result.err;
    {
        const std::lock_guard lock(seen_mutex);
        // The temporary file sat directly in the target folder and was gone by the time the run
        // ended.
        EXPECT_EQ(fs::path(temp_file_at_kill).parent_path(), target_dir);
        EXPECT_FALSE(fs::exists(temp_file_at_kill)) << temp_file_at_kill;
    }
    // The child must end by the signal itself, not with an exit status.
    EXPECT_EQ(result.signal, SIGTERM) << result.err;
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(test::list_dir(target_dir).empty());
}

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. For example,
// "\xE2\x96\x88" is three bytes but counts as 1, so a bar made of these gives its width in
// columns.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TEST_F(DirectEndToEnd, ProgressBarOnlyOnATerminal) {
    define(server.url("/tool"), "tool", sha256_hex(body));
    // Runs the binary on a terminal 100 columns wide and returns everything written to it.
    const std::string terminal = test::run_on_terminal(arguments(), environment(), 100);
    EXPECT_EQ(test::read_file(target_dir / "tool"), body);
    // The last frame is the finished bar, exactly as wide as the terminal.
    const auto last_frame = terminal.rfind("\x1b[2K");
    ASSERT_NE(last_frame, std::string::npos) << terminal;
    const auto end = terminal.find("\r\n", last_frame);
    ASSERT_NE(end, std::string::npos);
    // Skips the 4-byte clear-line sequence and stops before the CRLF, leaving only the visible bar
    // text.
    const std::string frame = terminal.substr(last_frame + 4, end - last_frame - 4);
    EXPECT_EQ(code_points(frame), 100u) << frame;
    // Expects an elapsed time, a bar of full blocks only, 50.00 kB of 50.00 kB and a 0s estimate;
    // the transfer rate in between is not checked.
    EXPECT_TRUE(std::regex_match(
        frame, std::regex(R"(\[00:00:\d\d\] \[(\xE2\x96\x88)+\] 50\.00 kB/50\.00 kB @ .* \(0s\))")))
        << frame;

    fs::remove(target_dir / "tool");
    // With standard error piped, neither the clear-line sequence nor the size text may appear.
    const auto piped = run();
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err.find("\x1b[2K"), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.find("kB/"), std::string::npos) << piped.err;
}

} // namespace
} // namespace quarnel
