// The built binary under faults: killed mid-way, a full disk, a target it
// cannot write, servers that break the protocol, a definition folder that
// changes under it. Whatever happens, an installed program is the old one or
// the complete new one, and no temporary file stays behind (except after
// SIGKILL, which nothing can clean up after).
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "definition/build_triple.hpp"

#include "support/archive_builder.hpp"
#include "support/e2e.hpp"
#include "support/fixtures.hpp"

using namespace quarnel;
using namespace quarnel::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A process handle that cannot hit another process once ours is reaped.
class PidFd {
public:
    // SYS_pidfd_open returns -1 on failure, which is stored as is; kill and the destructor then do
    // nothing, so a failed open silently disables killing.
    explicit PidFd(pid_t pid) : m_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~PidFd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // Copying is deleted so the descriptor is closed exactly once; this also removes the implicit
    // moves, which is why ChildKiller builds its PidFd in place with emplace.
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;
    // The result of pidfd_send_signal is ignored: if the child has already exited, the signal
    // fails and the round goes on.
    void kill() const {
        if (m_fd >= 0) {
            ::syscall(SYS_pidfd_send_signal, m_fd, SIGKILL, nullptr, 0);
        }
    }

private:
    int m_fd;
};

// The child of the current round, killed from the server or from a timer.
// The server may see the child's request before the test thread has recorded
// the child, so a kill waits (bounded) until it is known.
class ChildKiller {
public:
    // Called from the run_watched callback; notify_all wakes a kill() that got here first and is
    // waiting for the child.
    void started(pid_t pid) {
        const std::lock_guard lock(m_mutex);
        m_child.emplace(pid);
        m_known.notify_all();
    }
    // The wait releases the mutex until started() runs or 10 seconds pass; if no child appears by
    // then, nothing is killed. The lock is held during the kill, so finished() cannot drop the
    // handle between the check and the signal.
    void kill() {
        std::unique_lock lock(m_mutex);
        m_known.wait_for(lock, 10s, [&] { return m_child.has_value(); });
        if (m_child) {
            m_child->kill();
        }
    }
    // Resetting closes the pidfd, so a later kill() waits for the next round's started() instead
    // of signalling this round's child.
    void finished() {
        const std::lock_guard lock(m_mutex);
        m_child.reset();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_known;
    // Empty between rounds; holds the pidfd of the child that is running now.
    std::optional<PidFd> m_child;
};

// Serves `body` in pieces with a pause after each, calling `before_piece`
// with the piece's index first (it may kill the client).
void serve_slowly(HttpServer& server, const std::string& path, std::string body, std::size_t piece,
                  std::chrono::milliseconds pause, std::function<void(std::size_t)> before_piece = {}) {
    // Shared: the server may copy the handler, and the provider outlives the handler's call.
    const auto shared = std::make_shared<const std::string>(std::move(body));
    // The handler and the provider each capture the same shared body, so every copy reads one
    // string that lives as long as any copy does.
    server.on(path, [shared, piece, pause, before_piece](const httplib::Request&,
                                                         httplib::Response& response) {
        // The announced length is the whole body; the provider is called again with a growing
        // offset and sends at most one piece per call.
        response.set_content_provider(
            shared->size(), "application/octet-stream",
            [shared, piece, pause, before_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The index is the offset divided by the piece size, e.g. offset 16384 with
                // 8192-byte pieces gives index 2. The hook runs before the piece is written, so a
                // kill at index 2 means the client has received only pieces 0 and 1.
                if (before_piece) {
                    before_piece(offset / piece);
                }
                // The last piece may be shorter: 100 bytes in 30-byte pieces gives 30, 30, 30 and
                // then 10 at offset 90.
                const std::size_t count = std::min(piece, shared->size() - offset);
                // A failed write means the client went away (for example killed), so returning
                // false ends the response.
                if (!sink.write(shared->data() + offset, count)) {
                    return false;
                }
                // The pause after each piece stretches the transfer, e.g. 32 pieces at 4 ms take
                // at least 128 ms, so timed kills are likely to land mid-download.
                std::this_thread::sleep_for(pause);
                return true;
            });
    });
}

class Reliability : public EndToEnd {
protected:
    // Checked for leftovers by expect_no_temporary_files; the full-disk test points it at the
    // small file system instead.
    fs::path cache = home / ".cache";

    // A direct definition for target_dir/tool whose checksum is `checksum` on this machine.
    void define_direct(const std::string& url, const std::string& checksum,
                       const std::string& name = "tool") {
        // The checksum table is keyed by this machine's build triple, so the checksum is the one
        // that applies to this machine; perms is a TOML octal literal.
        write_definition(
            name + ".toml",
            fmt::format("source_url = \"{}\"\naction = \"direct\"\ndest = \"{}\"\nperms = 0o755\n"
                        "[checksum.values]\n{} = \"{}\"\n",
                        url, name, k_build_triple, checksum));
    }

    // A tar definition (strip 1) for members dest -> checksum.
    void define_tar(const std::string& url, const std::map<std::string, std::string>& members) {
        // With strip_components = 1, the archive entry "pkg/tool" is meant to land as "tool".
        std::string text = fmt::format("source_url = \"{}\"\naction = \"tar\"\nstrip_components = 1\n", url);
        for (const auto& [dest, checksum] : members) {
            // Each member adds one [[members]] table whose name and dest are the same string
            // ({0}), with its own checksum keyed by the build triple.
            text += fmt::format("\n[[members]]\nname = \"{0}\"\ndest = \"{0}\"\nperms = 0o755\n"
                                "[members.checksum.values]\n{1} = \"{2}\"\n",
                                dest, k_build_triple, checksum);
        }
        // The file name is fixed, so a second call replaces the previous tar definition instead of
        // adding one.
        write_definition("archive.toml", text);
    }

    // Runs the binary with `child` tracking it; with a delay, a thread kills it
    // after that long (else the server does, or nobody).
    ProcessResult run_killed(ChildKiller& child, std::optional<std::chrono::milliseconds> delay) {
        // Declared outside the callback so it can be joined after run_watched returns.
        std::thread killer;
        const auto result = run_watched([&](pid_t pid) {
            child.started(pid);
            if (delay) {
                // The thread copies the delay but refers to child, which outlives it because the
                // thread is joined below.
                killer = std::thread([&child, wait = *delay] {
                    std::this_thread::sleep_for(wait);
                    child.kill();
                });
            }
        });
        // Joining before finished() matters: a timer that fired late against an empty slot would
        // wait in kill() and could signal the next round's child.
        if (killer.joinable()) {
            killer.join();
        }
        // Clears the slot so a server-side kill that fires after the run cannot reach a reaped
        // process.
        child.finished();
        return result;
    }

    // The run failed with a stop whose line contains `part`.
    static void expect_stop_containing(const ProcessResult& result, const std::string& part) {
        // A stop is expected to end the process with exit status 101 and a line from stop_line
        // that starts with "quarnel: ".
        EXPECT_EQ(result.status, 101) << result.err;
        const std::string line = stop_line(result.err);
        EXPECT_TRUE(line.starts_with("quarnel: ")) << result.err;
        EXPECT_NE(line.find(part), std::string::npos) << line;
    }

    // Asserts that no temporary files remain in the target folder or the cache, and that the
    // cache's quarnel folder, if present, is empty.
    void expect_no_temporary_files() const {
        EXPECT_EQ(temp_files_in(target_dir), std::vector<std::string>{});
        EXPECT_EQ(temp_files_in(cache), std::vector<std::string>{});
        std::error_code error;
        // The quarnel folder may never have been created; only when it exists must it be empty.
        if (fs::exists(cache / "quarnel")) {
            EXPECT_EQ(list_dir(cache / "quarnel"), std::vector<std::string>{});
        }
    }
};

// ---------------------------------------------------------------------------
// Crash consistency

struct KillFigures {
    int rounds = 0;
    int killed = 0;
    int killed_mid_transfer = 0; // a temporary file was left: the kill met the download
    // Rounds that ended with the target still holding the old bytes; left_new counts those holding
    // the new bytes.
    int left_old = 0;
    int left_new = 0;
};

// Prints the figures to standard output in the same bracketed style as gtest's own lines.
void report(const char* what, const KillFigures& f) {
    std::cout << fmt::format("[ figures  ] {}: {} rounds, {} killed ({} mid-transfer), old {} / new {}\n",
                             what, f.rounds, f.killed, f.killed_mid_transfer, f.left_old, f.left_new);
}

// Each round restores the old program, starts an update and kills it with
// SIGKILL: half the rounds from the server, just before a random piece of the
// body (so surely mid-transfer), half after a random delay (anywhere in the
// run, including the rename and the permission change).
TEST_F(Reliability, SigkillDuringADirectUpdateLeavesOldOrNewBytes) {
    // The old and new contents differ in length (98316 against 262144 bytes), so a torn or partial
    // file cannot equal either one.
    const std::string old_bytes = "old program\n" + pattern_bytes(96 * 1024);
    const std::string new_bytes = pseudo_random_bytes(256 * 1024, 7);
    constexpr std::size_t k_piece = 8 * 1024;
    // 262144 / 8192 = 32 pieces, so a server-side kill picks an index from 0 to 31.
    const std::size_t pieces = new_bytes.size() / k_piece;

    ChildKiller child;
    // Atomic because the server thread reads it while the test thread sets it; -1 means no
    // server-side kill this round.
    std::atomic<long> kill_at_piece{-1};
    serve_slowly(server, "/tool", new_bytes, k_piece, 4ms, [&](std::size_t index) {
        if (static_cast<long>(index) == kill_at_piece.load()) {
            // Reset before killing so a round kills at most once, even if the provider is called
            // again.
            kill_at_piece = -1;
            child.kill();
        }
    });
    define_direct(server.url("/tool"), sha256_hex(new_bytes));

    // A fixed seed makes the chosen pieces and delays the same on every run.
    std::mt19937 random(20240501);
    KillFigures figures;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    // At most 24 rounds, and no new round starts after 90 seconds.
    for (int round = 0; round < 24 && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE(round);
        // Leftovers from earlier killed rounds are removed, so a temporary file seen after this
        // round comes from this round.
        for (const auto& leftover : temp_files_in(target_dir)) {
            fs::remove(leftover);
        }
        write_file(target_dir / "tool", old_bytes);
        const bool from_server = round % 2 == 0;
        kill_at_piece =
            from_server ? std::uniform_int_distribution<long>(0, static_cast<long>(pieces) - 1)(random) : -1;
        // The delay ranges from 0 to 400 ms; with about 128 ms of pauses per download, some kills
        // hit the transfer and some hit the end of the run or nothing at all.
        const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random));
        const auto result = run_killed(child, from_server ? std::nullopt : std::optional(delay));
        ++figures.rounds;
        const std::string now = read_file(target_dir / "tool");
        // ASSERT stops the test at the first torn file, since later rounds would restore the old
        // bytes anyway.
        ASSERT_TRUE(now == old_bytes || now == new_bytes) << "size " << now.size();
        if (result.signal == SIGKILL) {
            ++figures.killed;
            // A temporary file left by the killed child counts the round as mid-transfer.
            figures.killed_mid_transfer += temp_files_in(target_dir).empty() ? 0 : 1;
        } else {
            // A run that was not killed must have finished and installed the new bytes.
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(now, new_bytes);
        }
        if (from_server) {
            // Killed before its last piece arrived: the download cannot have been installed.
            EXPECT_EQ(result.signal, SIGKILL) << result.err;
            EXPECT_EQ(now, old_bytes);
        }
        // Each round counts toward exactly one of old or new.
        ++(now == old_bytes ? figures.left_old : figures.left_new);
    }
    report("direct", figures);
    // Records the kill count as a test property, for example in gtest's XML report.
    RecordProperty("kills", figures.killed);

    // After all that, a plain run completes the update.
    kill_at_piece = -1;
    // Restores the old program so the plain run has something to replace.
    write_file(target_dir / "tool", old_bytes);
    const auto final_run = run();
    ASSERT_EQ(final_run.status, 0) << final_run.err;
    EXPECT_EQ(read_file(target_dir / "tool"), new_bytes);
    // The last killed round may have left a temporary file; it is removed so only the installed
    // program is checked.
    for (const auto& leftover : temp_files_in(target_dir)) {
        fs::remove(leftover);
    }
    EXPECT_EQ(list_dir(target_dir), std::vector<std::string>{"tool"});
}

TEST_F(Reliability, SigkillDuringAnArchiveUpdateLeavesEachMemberOldOrNew) {
    const std::map<std::string, std::string> old_members = {{"tool", "old tool\n"},
                                                            {"helper", "old helper\n"}};
    const std::map<std::string, std::string> new_members = {{"tool", pseudo_random_bytes(192 * 1024, 3)},
                                                            {"helper", pseudo_random_bytes(160 * 1024, 4)}};
    // The archive holds a directory entry and two files under pkg/, which strip_components = 1
    // maps to tool and helper.
    const std::string archive =
        gzip_compress(build_tar({directory_entry("pkg/"), file_entry("pkg/tool", new_members.at("tool")),
                                 file_entry("pkg/helper", new_members.at("helper"))}));
    constexpr std::size_t k_piece = 8 * 1024;
    // Rounded down, so a shorter trailing piece is never chosen and every chosen kill comes before
    // the last piece.
    const std::size_t pieces = archive.size() / k_piece;
    ChildKiller child;
    std::atomic<long> kill_at_piece{-1};
    serve_slowly(server, "/pkg.tar.gz", archive, k_piece, 3ms, [&](std::size_t index) {
        if (static_cast<long>(index) == kill_at_piece.load()) {
            kill_at_piece = -1;
            child.kill();
        }
    });
    std::map<std::string, std::string> checksums;
    for (const auto& [dest, bytes] : new_members) {
        checksums[dest] = sha256_hex(bytes);
    }
    define_tar(server.url("/pkg.tar.gz"), checksums);

    // A different fixed seed from the direct test, again for reproducible rounds.
    std::mt19937 random(20240502);
    KillFigures figures;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    for (int round = 0; round < 24 && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE(round);
        for (const auto& leftover : temp_files_in(target_dir)) {
            fs::remove(leftover);
        }
        for (const auto& [dest, bytes] : old_members) {
            write_file(target_dir / dest, bytes);
        }
        const bool from_server = round % 2 == 0;
        kill_at_piece =
            from_server ? std::uniform_int_distribution<long>(0, static_cast<long>(pieces) - 1)(random) : -1;
        // The delay ranges from 0 to 350 ms, a little less than the direct test's range.
        const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 350)(random));
        const auto result = run_killed(child, from_server ? std::nullopt : std::optional(delay));
        ++figures.rounds;
        // Becomes false as soon as any member still has its old bytes, so a mix of old and new
        // members counts as old.
        bool all_new = true;
        for (const auto& [dest, old] : old_members) {
            const std::string now = read_file(target_dir / dest);
            // Each member on its own must be whole: either its old bytes or its new bytes.
            ASSERT_TRUE(now == old || now == new_members.at(dest))
                << dest << " has " << now.size() << " bytes";
            all_new = all_new && now != old;
            if (from_server) {
                EXPECT_EQ(now, old) << dest; // the archive never finished arriving
            }
        }
        if (result.signal == SIGKILL) {
            ++figures.killed;
            // Here mid-transfer means killed by the server: the archive download goes to the
            // cache, so the target folder's temporary files cannot show it.
            figures.killed_mid_transfer += from_server ? 1 : 0;
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(all_new);
        }
        // Only a round where every member is new counts toward left_new.
        ++(all_new ? figures.left_new : figures.left_old);
    }
    report("archive", figures);
    RecordProperty("kills", figures.killed);

    kill_at_piece = -1;
    for (const auto& [dest, bytes] : old_members) {
        write_file(target_dir / dest, bytes);
    }
    const auto final_run = run();
    ASSERT_EQ(final_run.status, 0) << final_run.err;
    for (const auto& [dest, bytes] : new_members) {
        EXPECT_EQ(read_file(target_dir / dest), bytes) << dest;
    }
}

// ---------------------------------------------------------------------------
// Servers that break the protocol

TEST_F(Reliability, BrokenResponsesAreClearErrorsAndInstallNothing) {
    const std::string old_bytes = "old program\n";
    const std::string program = pseudo_random_bytes(64 * 1024, 11);
    // The full length is announced but only half is sent at offset 0; the next call, at offset
    // 32768, returns false and closes the connection.
    server.on("/cut-short", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(program.size(), "application/octet-stream",
                                      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          return offset == 0 &&
                                                 sink.write(program.data(), program.size() / 2);
                                      });
    });
    // Announces half of what it sends.
    server.on("/more-than-announced", [&](const httplib::Request&, httplib::Response& response) {
        // Only half the length is announced while the whole program is written; per the expected
        // error, the client ends up hashing bytes that do not match the program's checksum.
        response.set_content_provider(program.size() / 2, "application/octet-stream",
                                      [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          sink.write(program.data(), program.size());
                                          return false;
                                      });
    });
    // Two paths redirect to each other, and /self redirects to itself, so following them never
    // ends.
    server.redirect("/loop-a", "/loop-b", 302);
    server.redirect("/loop-b", "/loop-a", 302);
    server.redirect("/self", "/self", 307);
    // A 500 reply whose body is an HTML page instead of the program.
    server.serve("/error-page", "<html>Internal error</html>", 500);

    struct Case {
        std::string path;
        std::string error_part;
    };
    // Each path is paired with the part of the stop line that names its cause.
    const std::vector<Case> cases = {
        {"/cut-short", "request or response body error for url (" + server.url("/cut-short") + ")"},
        {"/more-than-announced", "checksum mismatch for"},
        {"/loop-a", "error following redirect for url ("},
        {"/self", "error following redirect for url ("},
        {"/error-page", "HTTP status server error (500 Internal Server Error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The old program is restored before each case, so each case checks its own result.
        write_file(target_dir / "tool", old_bytes);
        // The checksum is always the program's real one, so only the broken transfer can make a
        // case fail.
        define_direct(server.url(c.path), sha256_hex(program));
        const auto result = run();
        // The stop line must carry both the general processing message and the specific cause.
        expect_stop_containing(result, "config file should process successfully: ");
        expect_stop_containing(result, c.error_part);
        EXPECT_EQ(read_file(target_dir / "tool"), old_bytes);
        // Nothing besides the old program may remain in the target, including temporary files.
        EXPECT_EQ(list_dir(target_dir), std::vector<std::string>{"tool"});
    }
    // The same through the archive installer: the download goes to the cache
    // folder, which must end up empty too.
    fs::remove(config_dir / "tool.toml");
    write_file(target_dir / "tool", old_bytes);
    // A single-member archive, sent below with its last 100 bytes missing.
    const std::string archive = gzip_compress(build_tar({file_entry("pkg/tool", program)}));
    server.on("/pkg.tar.gz", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(archive.size(), "application/octet-stream",
                                      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          // All but the last 100 bytes are sent at offset 0; the
                                          // next call returns false, closing the connection early.
                                          return offset == 0 &&
                                                 sink.write(archive.data(), archive.size() - 100);
                                      });
    });
    // The checksum is the whole program's, so nothing partial could pass the check.
    define_tar(server.url("/pkg.tar.gz"), {{"tool", sha256_hex(program)}});
    const auto result = run();
    expect_stop_containing(result, "request or response body error for url (");
    EXPECT_EQ(read_file(target_dir / "tool"), old_bytes);
    // Checks that the cache is left empty as well as the target.
    expect_no_temporary_files();
}

// ---------------------------------------------------------------------------
// File-system faults

// A small tmpfs mounted for the test and lazily unmounted afterwards.
class SmallFileSystem {
public:
    // The target folder is created first; the mount options cap the tmpfs at `bytes` and set its
    // root mode to 0755.
    SmallFileSystem(const fs::path& where, std::size_t bytes) : m_where(where) {
        fs::create_directories(where);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        m_mounted = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
        // errno is saved right after mount; it only means something when the mount failed.
        m_error = errno;
    }
    ~SmallFileSystem() {
        // MNT_DETACH unmounts even if something still has files open there.
        if (m_mounted) {
            ::umount2(m_where.c_str(), MNT_DETACH);
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return m_mounted; }
    std::string error() const { return std::strerror(m_error); }

private:
    fs::path m_where;
    bool m_mounted = false;
    int m_error = 0;
};

// A read-only bind mount of a folder over itself.
class ReadOnlyBind {
public:
    explicit ReadOnlyBind(const fs::path& where) : m_where(where) {
        m_mounted = ::mount(where.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) == 0;
        // MS_RDONLY does not take effect on the first bind, so a second remount makes the bind
        // read-only; if that fails, the bind is undone and the failure reported.
        if (m_mounted &&
            ::mount(nullptr, where.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            m_error = errno;
            ::umount2(where.c_str(), MNT_DETACH);
            m_mounted = false;
        } else if (!m_mounted) {
            // errno of the failed bind itself.
            m_error = errno;
        }
    }
    ~ReadOnlyBind() {
        if (m_mounted) {
            ::umount2(m_where.c_str(), MNT_DETACH);
        }
    }
    ReadOnlyBind(const ReadOnlyBind&) = delete;
    ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
    bool mounted() const { return m_mounted; }
    std::string error() const { return std::strerror(m_error); }

private:
    fs::path m_where;
    bool m_mounted = false;
    int m_error = 0;
};

TEST_F(Reliability, FullDiskIsAClearErrorAndKeepsTheOldProgram) {
    const fs::path small = home / "small";
    // A 256 KiB tmpfs, much smaller than the 1 MiB program below.
    SmallFileSystem disk(small, 256 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << "); needs CAP_SYS_ADMIN";
    }
    // Later checks in this test read target_dir, so they look at the folder on the small disk.
    target_dir = small / "bin";
    fs::create_directories(target_dir);
    const std::string old_bytes = "old program\n" + pattern_bytes(16 * 1024);
    // 1 MiB, four times the size of the disk.
    const std::string program = pseudo_random_bytes(1024 * 1024, 5);
    server.serve("/tool", program);
    server.serve("/pkg.tar.gz", gzip_compress(build_tar({file_entry("pkg/tool", program)})));

    // A direct download larger than the disk.
    write_file(target_dir / "tool", old_bytes);
    define_direct(server.url("/tool"), sha256_hex(program));
    auto result = run();
    // ENOSPC should appear with its OS text and number.
    expect_stop_containing(result, "No space left on device (os error 28)");
    EXPECT_EQ(read_file(target_dir / "tool"), old_bytes);
    EXPECT_EQ(list_dir(target_dir), std::vector<std::string>{"tool"});
    // Removes the direct definition so only the archive definition runs next.
    fs::remove(config_dir / "tool.toml");

    // An archive member larger than the disk.
    define_tar(server.url("/pkg.tar.gz"), {{"tool", sha256_hex(program)}});
    // The cache is still under home on the normal disk, so only the extracted member runs out of
    // space.
    result = run();
    expect_stop_containing(result, "No space left on device (os error 28)");
    EXPECT_EQ(read_file(target_dir / "tool"), old_bytes);
    EXPECT_EQ(list_dir(target_dir), std::vector<std::string>{"tool"});

    // An archive larger than the disk that holds the cache folder.
    cache = small / "cache";
    // XDG_CACHE_HOME moves the cache onto the small disk, so this time the archive download itself
    // fills it.
    result = run({}, {{"XDG_CACHE_HOME", cache.string()}});
    expect_stop_containing(result, "No space left on device (os error 28)");
    EXPECT_EQ(read_file(target_dir / "tool"), old_bytes);
    // Checks that the small-disk cache and the target hold no leftovers after the failure.
    expect_no_temporary_files();
}

TEST_F(Reliability, UnwritableTargetIsAClearErrorAndChangesNothing) {
    const std::string old_bytes = "old program\n";
    const std::string program = pattern_bytes(10'000);
    server.serve("/tool", program);
    define_direct(server.url("/tool"), sha256_hex(program));

    // A target folder below a regular file cannot exist, for root too.
    write_file(home / "plain-file", "x");
    // Kept so the read-only case below can go back to the normal target.
    const fs::path real_target = target_dir;
    // A path that goes through a regular file fails with ENOTDIR, whatever the permissions.
    target_dir = home / "plain-file" / "bin";
    auto result = run();
    expect_stop_containing(result, "Not a directory (os error 20)");
    // The regular file must not be replaced or changed.
    EXPECT_EQ(read_file(home / "plain-file"), "x");

    // Permission bits do not stop root; a read-only mount does.
    target_dir = real_target;
    // Written before the mount, because afterwards the folder is read-only.
    write_file(target_dir / "tool", old_bytes);
    ReadOnlyBind read_only(target_dir);
    if (!read_only.mounted()) {
        // The skip comes after the ENOTDIR case, so that case has already run even where the mount
        // is not allowed.
        GTEST_SKIP() << "cannot make a read-only bind mount here (" << read_only.error() << ")";
    }
    result = run();
    // EROFS should appear with its OS text and number.
    expect_stop_containing(result, "Read-only file system (os error 30)");
    EXPECT_EQ(read_file(target_dir / "tool"), old_bytes);
    EXPECT_EQ(list_dir(target_dir), std::vector<std::string>{"tool"});
}

// ---------------------------------------------------------------------------
// A definition folder that changes during the run

TEST_F(Reliability, DefinitionsChangingDuringTheRunAreReadWholeOrReportedClearly) {
    const std::string one = pattern_bytes(64 * 1024);
    const std::string two = pseudo_random_bytes(64 * 1024, 9);
    // Whichever definition is processed first changes the folder while its
    // program downloads: the other definition is removed (or replaced by a
    // folder), and a new one appears.
    std::atomic<int> changes{0};
    // Builds a before_piece hook that, when called for piece 1 of the first download to get there,
    // removes the other definition (or turns it into a folder) and adds an unparsable three.toml.
    const auto change_folder = [&](const std::string& other, bool to_folder) {
        return [&, other, to_folder](std::size_t index) {
            // fetch_add returns the previous count, so only the first caller across both servers
            // sees 0 and changes the folder.
            if (index != 1 || changes.fetch_add(1) != 0) {
                return;
            }
            fs::remove(config_dir / (other + ".toml"));
            if (to_folder) {
                // A folder named like a definition file, to test reading an entry that is not a
                // file.
                fs::create_directory(config_dir / (other + ".toml"));
            }
            write_file(config_dir / "three.toml", "this = [is not a definition");
        };
    };
    for (const bool to_folder : {false, true}) {
        SCOPED_TRACE(to_folder ? "replaced by a folder" : "removed");
        // The counter is reset so the folder changes again in the second variant.
        changes = 0;
        // Starts each variant with only the two definitions written below.
        fs::remove_all(config_dir);
        fs::create_directories(config_dir);
        // Empties the target so the checks below see only this variant's programs.
        for (const auto& name : list_dir(target_dir)) {
            fs::remove(target_dir / name);
        }
        // Each program's hook changes the other program's definition, so whichever download runs
        // first triggers the change.
        serve_slowly(server, "/one", one, 16 * 1024, 5ms, change_folder("two", to_folder));
        serve_slowly(server, "/two", two, 16 * 1024, 5ms, change_folder("one", to_folder));
        define_direct(server.url("/one"), sha256_hex(one), "one");
        define_direct(server.url("/two"), sha256_hex(two), "two");

        const auto result = run();
        // The first program is complete; the run then finishes, or stops
        // clearly at the removed or broken entry.
        const bool one_first = fs::exists(target_dir / "one");
        EXPECT_NE(one_first, fs::exists(target_dir / "two"));
        // The installed program must be complete and match its definition.
        EXPECT_EQ(read_file(target_dir / (one_first ? "one" : "two")), one_first ? one : two);
        // Success is allowed; a failure must be a clean stop while reading or parsing a
        // definition.
        if (result.status != 0) {
            EXPECT_EQ(result.status, 101) << result.err;
            const std::string line = stop_line(result.err);
            EXPECT_TRUE(line.starts_with("quarnel: failed to read config file: ") ||
                        line.starts_with("quarnel: failed to parse config file: "))
                << line;
        }
        // Even with a failing run, no temporary file may stay in the target.
        EXPECT_EQ(temp_files_in(target_dir), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------------------
// Hostile definitions through the binary

TEST_F(Reliability, HugeAndDeepDefinitionsStopCleanly) {
    struct Case {
        std::string name;
        std::string text;
    };
    std::string dotted = "a";
    // Builds "a" followed by 200000 ".a" parts, used both as a dotted key and as a table header.
    for (int i = 0; i < 200'000; ++i) {
        dotted += ".a";
    }
    const std::vector<Case> cases = {
        {"dotted key of 200000 parts", dotted + " = 1\n"},
        {"table header of 200000 parts", "[" + dotted + "]\n"},
        {"ten megabytes of one comment", "# " + std::string(10 * 1024 * 1024, 'x') + "\n"},
        {"deep arrays", "x = " + std::string(500'000, '[')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& text = c.text;
        write_file(config_dir / "tool.toml", text);
        const auto result = run();
        // Signal 0 means the run was not ended by a signal, such as a crash from stack overflow.
        EXPECT_EQ(result.signal, 0) << result.err.substr(0, 2000);
        // Every case must end as a parse stop instead of a crash or a hang.
        expect_stop_containing(result, "failed to parse config file: ");
        // No program may be installed from a definition that could not be parsed.
        EXPECT_EQ(list_dir(target_dir), std::vector<std::string>{});
    }
}

} // namespace
