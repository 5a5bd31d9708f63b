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
    bool wait(std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

class Parallel : public EndToEnd {
protected:
    // A direct definition name.toml installing target_dir/dest from url.
    void define(const std::string& name, const std::string& url, const std::string& dest,
                const std::string& body) const {
        write_definition(name + ".toml",
                         fmt::format("source_url = \"{}\"\naction = \"direct\"\ndest = \"{}\"\nperms = 0o755\n"
                                     "[checksum.values]\n{} = \"{}\"\n",
                                     url, dest, k_build_triple, sha256_hex(body)));
    }

    // The lock file a run takes for target_dir.
    fs::path lock_file() const {
        struct stat info {};
        EXPECT_EQ(::stat(target_dir.c_str(), &info), 0);
        return home / ".local/state/quarnel" /
               fmt::format("lock-{:x}-{:x}", static_cast<unsigned long long>(info.st_dev),
                           static_cast<unsigned long long>(info.st_ino));
    }

    // Whether some process waits for the flock on `path` (a "->" line of /proc/locks).
    static bool someone_waits_for(const fs::path& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            return false;
        }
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
    const bool waited = wait_until([&] { return someone_waits_for(lock_file()); }, 20s);
    gate.open();
    first_run.join();
    second_run.join();
    ASSERT_TRUE(waited) << "the second run never waited for the lock\n" << second.err;

    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(read_file(target_dir / "tool"), body);
    EXPECT_EQ(mode_of(target_dir / "tool") & 07777, 0755u);
    EXPECT_EQ(server.request_count(), 1u) << "the second run should find the program current";
    const std::string waiting =
        "INFO  quarnel] waiting for another run on " + target_dir.string() + " to finish";
    EXPECT_FALSE(has_record(first.err, waiting)) << first.err;
    EXPECT_TRUE(has_record(second.err, waiting)) << second.err;
    // The lock lives with the tool's state, never beside the programs.
    EXPECT_EQ(list_dir(target_dir), std::vector<std::string>{"tool"});
    EXPECT_TRUE(fs::is_regular_file(lock_file()));
}

TEST_F(Parallel, ADryRunTakesNoLock) {
    const std::string body = pattern_bytes(1000);
    server.serve("/tool", body);
    define("tool", server.url("/tool"), "tool", body);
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
    EXPECT_FALSE(fs::exists(target_dir / "tool"));
}

// ---------------------------------------------------------------------------
// Leftovers

TEST_F(Parallel, LeftoversOfAKilledRunAreRemovedAndNothingElse) {
    const std::string body = pattern_bytes(100'000);
    server.serve_stalling_body("/stalling", body.substr(0, 30'000), 70'000);
    define("tool", server.url("/stalling"), "tool", body);

    // A run killed mid-download leaves its temporary file.
    std::atomic<pid_t> child = 0;
    std::thread killer;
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
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    const auto left = temp_files_in(target_dir);
    ASSERT_EQ(left.size(), 1u);

    // What is not ours stays: other names, a link, another user's file, a folder.
    fs::create_directories(target_dir / "man");
    const std::vector<std::string> kept = {".tmp-abc",  ".tmp-abcdefg", ".tmp-ab_def", ".tmp-abcde",
                                           "x.tmp-abcdef", ".TMP-abcdef", ".tmp-LINK01", ".tmp-OTHER1",
                                           ".tmp-DIR001"};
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
    const bool other_user = ::geteuid() == 0;
    if (other_user) {
        ASSERT_EQ(::chown((target_dir / ".tmp-OTHER1").c_str(), 65534, 65534), 0);
    }
    // A member destination folder is cleared too, before the program is written there.
    write_file(target_dir / "man" / ".tmp-Zz0099", "left in a member folder");
    define("page", server.url("/page"), "man/page.1", "page");
    server.serve("/page", "page");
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
        EXPECT_TRUE(fs::exists(fs::symlink_status(target_dir / name))) << name;
    }
    EXPECT_EQ(read_file(target_dir / "tool-data"), "a link's target");
}

TEST_F(Parallel, ADryRunRemovesNoLeftovers) {
    const std::string body = pattern_bytes(1000);
    server.serve("/tool", body);
    define("tool", server.url("/tool"), "tool", body);
    write_file(target_dir / ".tmp-Abc123", "maybe another run's");
    const auto dry = run({"--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(fs::exists(target_dir / ".tmp-Abc123"));
}

} // namespace
