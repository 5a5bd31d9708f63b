// Runs that share a target directory: the lock, the leftovers of killed runs,
// and definitions processed several at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "definition/build_triple.hpp"

#include "support/e2e.hpp"
#include "support/fixtures.hpp"

using namespace quarnel;
using namespace quarnel::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A gate that server handlers wait at (bounded) until the test opens it.
class Gate {
public:
    void open() {
        const std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // wait returns true once the gate is open. It returns false when the limit passes first, so a
    // handler cannot hang the server forever if a test never opens the gate.
    bool wait(std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex and only ever set to true. Later waiters return at once once it is set.
    bool m_open = false;
};

// Fixture for runs sharing one target directory, covering lock contention, leftover cleanup and
// the -j / QUARNEL_JOBS job count.
class Parallel : public EndToEnd {
protected:
    // A direct definition name.toml installing target_dir/dest from url.
    void define(const std::string& name, const std::string& url, const std::string& dest,
                const std::string& body) const {
        // The definition carries the checksum of `body` and perms 0o755. A route serving different
        // bytes therefore fails with a checksum mismatch.
        write_definition(
            name + ".toml",
            fmt::format("source_url = \"{}\"\naction = \"direct\"\ndest = \"{}\"\nperms = 0o755\n"
                        "[checksum.values]\n{} = \"{}\"\n",
                        url, dest, k_build_triple, sha256_hex(body)));
    }

    // The lock file a run takes for target_dir.
    fs::path lock_file() const {
        // The lock name comes from the device and inode of target_dir, written in hex. For
        // example, st_dev 0x803 and inode 0x1a2b give lock-803-1a2b. target_dir must exist; if
        // stat fails, the EXPECT records it and the zeroed info yields lock-0-0.
        struct stat info {};
        EXPECT_EQ(::stat(target_dir.c_str(), &info), 0);
        return home / ".local/state/quarnel" /
               fmt::format("lock-{:x}-{:x}", static_cast<unsigned long long>(info.st_dev),
                           static_cast<unsigned long long>(info.st_ino));
    }

    // The definition folder's entries as the binary lists them (readdir order).
    std::vector<std::string> listing_order() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(config_dir)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // A route that answers `body` after `delay`, counting how many requests
    // it serves at the same time across all such routes.
    void serve_slowly(const std::string& path, std::string body, std::chrono::milliseconds delay) {
        // Each call increments m_in_flight, then raises m_most_in_flight to the new value with a
        // compare-exchange loop. A failed exchange reloads `seen`, so the loop ends once the
        // maximum is at least `now`. For example, with one request already sleeping, a second
        // makes now 2 and lifts the maximum from 1 to 2.
        server.on(path, [this, body = std::move(body), delay](const httplib::Request&,
                                                              httplib::Response& response) {
            const int now = ++m_in_flight;
            int seen = m_most_in_flight.load();
            while (now > seen && !m_most_in_flight.compare_exchange_weak(seen, now)) {
            }
            // Sleeping before the decrement keeps the request counted for the whole delay, so
            // overlapping requests are seen as overlapping.
            std::this_thread::sleep_for(delay);
            --m_in_flight;
            response.set_content(body, "application/octet-stream");
        });
    }

    // Shared by every route made with serve_slowly and updated from server threads, hence atomic.
    std::atomic<int> m_in_flight = 0;
    std::atomic<int> m_most_in_flight = 0;

    // Whether some process waits for the flock on `path` (a "->" line of /proc/locks).
    static bool someone_waits_for(const fs::path& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            return false;
        }
        // Waiting locks appear in /proc/locks on lines containing "->". The device:inode field
        // ends with ":<inode> ", which is what the search matches.
        std::ifstream locks("/proc/locks");
        const std::string inode = fmt::format(":{} ", info.st_ino);
        for (std::string line; std::getline(locks, line);) {
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// ---------------------------------------------------------------------------
// The lock

TEST_F(Parallel, TwoRunsAtOnceTakeTurnsAndTheSecondFindsEverythingCurrent) {
    // The server handler holds the first run's download at the gate. The first run therefore keeps
    // the lock while the second run starts.
    const std::string body = pattern_bytes(40'000);
    Gate gate;
    server.on("/tool", [&](const httplib::Request&, httplib::Response& response) {
        gate.wait();
        response.set_content(body, "application/octet-stream");
    });
    define("tool", server.url("/tool"), "tool", body);

    ProcessResult first;
    std::thread first_run([&] { first = run(); });
    ASSERT_TRUE(server.wait_for_requests(1)); // the first run holds the lock and downloads
    ProcessResult second;
    std::thread second_run([&] { second = run(); });
    // This waits until the kernel shows a process blocked on the flock of the lock file, which
    // proves the second run is waiting.
    const bool waited = wait_until([&] { return someone_waits_for(lock_file()); }, 20s);
    // Opening the gate and joining both threads must come before any ASSERT. An ASSERT returns
    // from the test, and destroying a joinable std::thread calls std::terminate.
    gate.open();
    first_run.join();
    second_run.join();
    ASSERT_TRUE(waited) << "the second run never waited for the lock\n" << second.err;

    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(read_file(target_dir / "tool"), body);
    EXPECT_EQ(mode_of(target_dir / "tool") & 07777, 0755u);
    // Exactly one request in total: the second run took the lock only after the first had
    // installed the program, then found it current.
    EXPECT_EQ(server.request_count(), 1u) << "the second run should find the program current";
    const std::string waiting =
        "INFO  quarnel] waiting for another run on " + target_dir.string() + " to finish";
    EXPECT_FALSE(has_record(first.err, waiting)) << first.err;
    EXPECT_TRUE(has_record(second.err, waiting)) << second.err;
    // The lock lives with the tool's state, never beside the programs.
    EXPECT_EQ(list_dir(target_dir), std::vector<std::string>{"tool"});
    EXPECT_TRUE(fs::is_regular_file(lock_file()));
}

// The lock is held by the test process itself with LOCK_NB, so the test never blocks. A dry run
// that tried to take the lock would either wait forever or log that it is waiting.
TEST_F(Parallel, ADryRunTakesNoLock) {
    const std::string body = pattern_bytes(1000);
    server.serve("/tool", body);
    define("tool", server.url("/tool"), "tool", body);
    // The earlier real run creates the state folder and the lock file that the test then opens.
    // Removing tool afterwards gives the dry run something it would install.
    ASSERT_EQ(run().status, 0); // makes the state folder and the lock file
    fs::remove(target_dir / "tool");

    // Another run (this test) holds the lock for the whole dry run.
    const int held = ::open(lock_file().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const auto dry = run({"--dry-run"});
    ::close(held);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.err.find("waiting for another run"), std::string::npos) << dry.err;
    // The dry run must not write the program.
    EXPECT_FALSE(fs::exists(target_dir / "tool"));
}

// ---------------------------------------------------------------------------
// Leftovers

TEST_F(Parallel, LeftoversOfAKilledRunAreRemovedAndNothingElse) {
    const std::string body = pattern_bytes(100'000);
    // The route sends 30000 bytes and then stalls, holding back the remaining 70000 until
    // server.release().
    server.serve_stalling_body("/stalling", body.substr(0, 30'000), 70'000);
    define("tool", server.url("/stalling"), "tool", body);

    // A run killed mid-download leaves its temporary file.
    std::atomic<pid_t> child = 0;
    std::thread killer;
    // The callback receives the child's pid as soon as it starts. The killer thread kills it with
    // SIGKILL once a temporary file appears, so the run gets no chance to clean up.
    const auto killed = run_watched([&](pid_t pid) {
        child = pid;
        killer = std::thread([&] {
            if (wait_until([&] { return !temp_files_in(target_dir).empty(); }, 20s)) {
                ::kill(child.load(), SIGKILL);
            }
        });
    });
    killer.join();
    server.release();
    // The run must have died from SIGKILL and not finished or failed on its own; otherwise the
    // leftover would not be a real leftover.
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    const auto left = temp_files_in(target_dir);
    ASSERT_EQ(left.size(), 1u);

    // What is not ours stays: other names, a link, another user's file, a folder.
    fs::create_directories(target_dir / "man");
    // Each kept name differs from a removable leftover in exactly one way: length (3, 7 or 5
    // characters), an underscore, an extra prefix, upper-case TMP, being a link, having another
    // owner, or being a folder. .tmp-Zz0099 shows the shape that is removed: ".tmp-" followed by
    // six letters or digits.
    const std::vector<std::string> kept = {".tmp-abc",    ".tmp-abcdefg", ".tmp-ab_def",
                                           ".tmp-abcde",  "x.tmp-abcdef", ".TMP-abcdef",
                                           ".tmp-LINK01", ".tmp-OTHER1",  ".tmp-DIR001"};
    for (const auto& name : kept) {
        if (name == ".tmp-LINK01") {
            fs::create_symlink("tool-data", target_dir / name);
        } else if (name == ".tmp-DIR001") {
            fs::create_directory(target_dir / name);
        } else {
            write_file(target_dir / name, "not ours");
        }
    }
    write_file(target_dir / "tool-data", "a link's target");
    // Only root can hand the file to uid 65534. Otherwise .tmp-OTHER1 is an ordinary file of ours,
    // and its survival is not checked.
    const bool other_user = ::geteuid() == 0;
    if (other_user) {
        ASSERT_EQ(::chown((target_dir / ".tmp-OTHER1").c_str(), 65534, 65534), 0);
    }
    // A member destination folder is cleared too, before the program is written there.
    write_file(target_dir / "man" / ".tmp-Zz0099", "left in a member folder");
    define("page", server.url("/page"), "man/page.1", "page");
    server.serve("/page", "page");
    // The stalling route is replaced with an immediate full body, so the next run can complete the
    // download.
    server.serve("/stalling", body);

    const auto next = run();
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(read_file(target_dir / "tool"), body);
    EXPECT_FALSE(fs::exists(left.front()));
    EXPECT_FALSE(fs::exists(target_dir / "man" / ".tmp-Zz0099"));
    EXPECT_TRUE(has_record(next.err, "INFO  quarnel] removed " + left.front() +
                                         ", a temporary file left behind by an earlier run"))
        << next.err;
    EXPECT_TRUE(has_record(next.err, "INFO  quarnel] removed " + (target_dir / "man/.tmp-Zz0099").string() +
                                         ", a temporary file left behind by an earlier run"))
        << next.err;
    for (const auto& name : kept) {
        if (name == ".tmp-OTHER1" && !other_user) {
            continue;
        }
        // symlink_status checks the entry itself, so a link counts as present whether or not its
        // target does.
        EXPECT_TRUE(fs::exists(fs::symlink_status(target_dir / name))) << name;
    }
    EXPECT_EQ(read_file(target_dir / "tool-data"), "a link's target");
}

// The dry run must leave .tmp-Abc123 in place. It takes no lock, so it cannot know whether another
// run is still writing the file.
TEST_F(Parallel, ADryRunRemovesNoLeftovers) {
    const std::string body = pattern_bytes(1000);
    server.serve("/tool", body);
    define("tool", server.url("/tool"), "tool", body);
    write_file(target_dir / ".tmp-Abc123", "maybe another run's");
    const auto dry = run({"--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(fs::exists(target_dir / ".tmp-Abc123"));
}

// ---------------------------------------------------------------------------
// Definitions at once

TEST_F(Parallel, FourAtOnceInstallEverythingWithTheOutputOfOneAtATime) {
    // Eight definitions finishing out of listing order (earlier ones slower),
    // with a folder among them, a missing checksum, and two definitions of one destination.
    for (int i = 0; i < 8; ++i) {
        const std::string name = fmt::format("p{}", i);
        const std::string body = pattern_bytes(20'000 + static_cast<std::size_t>(i) * 1000);
        // The delay is 400 - 40 * i ms: p0 takes 400 ms and p7 takes 120 ms. With several jobs,
        // later definitions finish first.
        serve_slowly("/" + name, body, std::chrono::milliseconds(400 - 40 * i));
        // p5 has no checksum table, and p7 installs to p6, the same destination as p6.
        if (i == 5) {
            write_definition(name + ".toml",
                             fmt::format("source_url = \"{}\"\naction = \"direct\"\ndest = \"{}\"\n",
                                         server.url("/" + name), name));
        } else {
            define(name, server.url("/" + name), i == 7 ? "p6" : name, body);
        }
    }
    fs::create_directories(config_dir / "a-folder");
    const auto order = listing_order();

    const auto serial = run({"-j", "1"});
    ASSERT_EQ(serial.status, 0) << serial.err;
    // With -j 1, no two requests ever overlap.
    EXPECT_EQ(m_most_in_flight.load(), 1);
    for (const auto& name : list_dir(target_dir)) {
        fs::remove(target_dir / name);
    }
    // The maximum is reset so the parallel run's peak is measured on its own.
    m_most_in_flight = 0;
    const auto parallel = run({"-j", "4"});
    ASSERT_EQ(parallel.status, 0) << parallel.err;
    // At least 2 shows that downloads really overlapped. At most 4 shows the job count was
    // respected.
    EXPECT_GE(m_most_in_flight.load(), 2);
    EXPECT_LE(m_most_in_flight.load(), 4);

    // Despite the out-of-order finishing, the parallel run's records match the serial run's line
    // for line.
    EXPECT_EQ(records(parallel.err), records(serial.err));
    EXPECT_TRUE(has_record(parallel.err, "WARN  quarnel] " + (config_dir / "a-folder").string() +
                                             " is a directory, skipping"))
        << parallel.err;
    // Only p0 to p6 are checked, because p7 writes p6.
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(fs::exists(target_dir / fmt::format("p{}", i))) << i;
    }
    // The records are those of the definitions in listing order.
    std::vector<std::string> processed;
    for (const auto& line : records(parallel.err)) {
        const std::string prefix = "INFO  quarnel::config] processing " + config_dir.string() + "/";
        if (line.starts_with(prefix)) {
            processed.push_back(line.substr(prefix.size()));
        }
    }
    std::vector<std::string> files;
    std::ranges::copy_if(order, std::back_inserter(files),
                         [](const auto& name) { return name != "a-folder"; });
    // Definitions are processed, as the records show, in the order the folder lists them, with the
    // skipped folder left out.
    EXPECT_EQ(processed, files);
    // The environment variable does the same.
    for (const auto& name : list_dir(target_dir)) {
        fs::remove(target_dir / name);
    }
    // QUARNEL_JOBS=4 stands in for the -j option and must give the same records.
    const auto from_environment = run({}, {{"QUARNEL_JOBS", "4"}});
    ASSERT_EQ(from_environment.status, 0) << from_environment.err;
    EXPECT_EQ(records(from_environment.err), records(serial.err));
}

TEST_F(Parallel, TheFirstFailureInListingOrderEndsTheRun) {
    for (int i = 0; i < 8; ++i) {
        // Placeholder files are written first, so listing_order() knows the final order before the
        // real definitions are written under the same names.
        write_definition(fmt::format("p{}.toml", i), "placeholder");
    }
    const auto order = listing_order();
    // By listing position: the third fails late with a checksum mismatch,
    // the fourth at once with 404; the others are slow and succeed.
    std::vector<std::string> dests;
    for (std::size_t position = 0; position < order.size(); ++position) {
        // The name drops the ".toml" suffix, which is 5 characters, leaving p0 to p7.
        const std::string name = order[position].substr(0, order[position].size() - 5);
        dests.push_back(name);
        const std::string body = pattern_bytes(10'000 + position);
        // Position 2 serves the wrong body after 600 ms, causing a checksum mismatch. Position 3
        // gets no route at all, so its fetch fails at once. The others take 900 ms and succeed.
        if (position == 2) {
            serve_slowly("/" + name, "not the program", 600ms);
        } else if (position != 3) {
            serve_slowly("/" + name, body, 900ms);
        }
        define(name, server.url("/" + name), name, body);
    }

    // With 4 jobs, positions 0 to 3 start together. Position 3 fails first in time, but the stop
    // line reports position 2, the earliest failure in listing order.
    const auto result = run({"--jobs", "4"});
    EXPECT_EQ(result.status, 101) << result.err;
    const std::string third = (target_dir / dests[2]).string();
    EXPECT_TRUE(
        stop_line(result.err)
            .starts_with("quarnel: config file should process successfully: \"checksum mismatch for " +
                         third + ": expected "))
        << result.err;
    // The ones started before the failure finished; none started after it.
    EXPECT_EQ(read_file(target_dir / dests[0]), pattern_bytes(10'000));
    EXPECT_EQ(read_file(target_dir / dests[1]), pattern_bytes(10'001));
    EXPECT_FALSE(fs::exists(target_dir / dests[2]));
    for (std::size_t position = 4; position < dests.size(); ++position) {
        // No request was ever made for positions 4 to 7, so no job started after the failure.
        EXPECT_TRUE(server.requests_for("/" + dests[position]).empty()) << dests[position];
    }
    EXPECT_EQ(temp_files_in(home.path()), std::vector<std::string>{});
    // Records in listing order: the first three definitions, then the
    // fourth, which had started too; the stop line last.
    std::vector<std::string> processed;
    for (const auto& line : records(result.err)) {
        if (line.find("INFO  quarnel::config] processing ") != std::string::npos) {
            // The definition path is the last word of the record; only its file name is kept.
            processed.push_back(fs::path(line.substr(line.rfind(' ') + 1)).filename().string());
        }
    }
    EXPECT_EQ(processed, std::vector<std::string>(order.begin(), order.begin() + 4)) << result.err;
}

// On a terminal: one line per active download below the records, redrawn
// together; the records themselves are those of a run one at a time, and no
// bar is left when the run ends.
TEST_F(Parallel, OnATerminalBarsStayBelowTheRecordsAndGoWhenDone) {
    for (int i = 0; i < 3; ++i) {
        const std::string name = fmt::format("p{}", i);
        const std::string body = pattern_bytes(60'000);
        // Each body goes out in 10000-byte pieces with 80 ms between them. That is six pieces and
        // at least 480 ms per download, so several bars are on screen at once.
        server.on("/" + name, [body](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(body.size(), "application/octet-stream",
                                          [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              std::this_thread::sleep_for(80ms);
                                              return sink.write(
                                                  body.data() + offset,
                                                  std::min<std::size_t>(10'000, body.size() - offset));
                                          });
        });
        define(name, server.url("/" + name), name, body);
    }
    // The parallel run goes to a pseudo-terminal and draws bars. The serial run afterwards, with a
    // clean target, supplies the expected records.
    const std::string terminal = run_on_terminal(arguments({"-j", "3"}), environment(), 100);
    for (const auto& name : list_dir(target_dir)) {
        fs::remove(target_dir / name);
    }
    const auto serial = run();
    ASSERT_EQ(serial.status, 0) << serial.err;

    // Every redraw clears from the first bar line down, then prints the new
    // records and the bars again.
    std::vector<std::string> printed;
    std::size_t most_bars = 0;
    std::vector<std::string> last_bars;
    std::size_t start = 0;
    while (start != std::string::npos) {
        // Each redraw starts by clearing to the end of the screen. Splitting the output at that
        // sequence gives one frame per redraw, and the next search starts 3 bytes later, just past
        // the sequence.
        const auto next = terminal.find("\x1b[J", start);
        const std::string frame =
            terminal.substr(start, next == std::string::npos ? std::string::npos : next - start);
        std::vector<std::string> bars;
        for (const auto& line : lines_of(frame)) {
            std::string text = line;
            std::erase(text, '\r');
            // Lines starting with "[20" are timestamped records; lines containing "kB/" are bars.
            if (text.starts_with("[20")) {
                printed.push_back(without_timestamp(text));
            } else if (text.find("kB/") != std::string::npos) {
                bars.push_back(text);
            }
        }
        most_bars = std::max(most_bars, bars.size());
        last_bars = bars;
        start = next == std::string::npos ? next : next + 3;
    }
    EXPECT_EQ(printed, records(serial.err)) << terminal;
    EXPECT_GE(most_bars, 2u) << terminal;
    // The last frame, drawn after the run ends, must contain no bars.
    EXPECT_EQ(last_bars, std::vector<std::string>{}) << terminal;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read_file(target_dir / fmt::format("p{}", i)), pattern_bytes(60'000));
    }
}

TEST_F(Parallel, BadJobCountsAreCommandLineErrors) {
    // Bad values end the run with status 2 and the usage hint. The wording is the same for the
    // option and for the environment variable.
    const std::string usage = "\n\nUsage: quarnel [OPTIONS]\n\nFor more information, try '--help'.\n";
    const std::string range = ": should be a whole number from 1 to 64";
    const auto option = run({"-j", "0"});
    EXPECT_EQ(option.status, 2);
    EXPECT_EQ(option.err, "error: invalid value '0' for '--jobs <JOBS>'" + range + usage);
    const auto variable = run({}, {{"QUARNEL_JOBS", "eight"}});
    EXPECT_EQ(variable.status, 2);
    EXPECT_EQ(variable.err, "error: invalid value 'eight' for QUARNEL_JOBS" + range + usage);
    // Neither bad run fetched anything.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Parallel, AnInterruptRemovesTheTemporaryFilesOfEveryJob) {
    for (int i = 0; i < 4; ++i) {
        const std::string name = fmt::format("p{}", i);
        const std::string body = pattern_bytes(50'000);
        // Each route sends 20000 bytes and then stalls, so all four jobs sit mid-download with a
        // temporary file each.
        server.serve_stalling_body("/" + name, body.substr(0, 20'000), 30'000);
        define(name, server.url("/" + name), name, body);
    }
    std::atomic<pid_t> child = 0;
    std::atomic<bool> all_started = false;
    std::thread interrupter;
    const auto result = run_process(quarnel_binary(), arguments({"-j", "4"}), [&] {
        ProcessOptions o;
        o.env = environment();
        // The interrupter sends SIGINT even if the four temporary files never appear. all_started
        // records which case happened.
        o.on_start = [&](pid_t pid) {
            child = pid;
            interrupter = std::thread([&] {
                all_started = wait_until([&] { return temp_files_in(target_dir).size() == 4; }, 20s);
                ::kill(child.load(), SIGINT);
            });
        };
        return o;
    }());
    interrupter.join();
    server.release();
    EXPECT_TRUE(all_started.load()) << result.err;
    // The run must end by SIGINT itself, after removing the temporary files of all four jobs and
    // leaving target_dir empty.
    EXPECT_EQ(result.signal, SIGINT) << result.err;
    EXPECT_EQ(temp_files_in(home.path()), std::vector<std::string>{});
    EXPECT_TRUE(list_dir(target_dir).empty());
}

} // namespace
