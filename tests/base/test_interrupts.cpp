#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/interrupts.hpp"
#include "support/temp_dir.hpp"

using namespace quarnel;
namespace fs = std::filesystem;

namespace {

std::string file_name(int i) {
    std::string name = "f";
    name += std::to_string(i);
    return name;
}

// In a child process: creates `count` files from four threads at once,
// registers each, ends the registration of every third one, then takes
// SIGTERM. Returns the child's wait status.
int run_child(const fs::path& dir, int count) {
    const pid_t child = ::fork();
    if (child == 0) {
        interrupts::install_interrupt_cleanup();
        std::vector<interrupts::TempPathEntry> entries(static_cast<std::size_t>(count));
        std::vector<std::thread> threads;
        bool failed = false;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = t; i < count; i += 4) {
                    const std::string path = (dir / file_name(i)).string();
                    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                    auto entry = interrupts::register_temp_path(path.c_str());
                    if (fd < 0 || !entry) {
                        failed = true;
                        return;
                    }
                    ::close(fd);
                    entries[static_cast<std::size_t>(i)] = *entry;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        if (failed) {
            ::_exit(3);
        }
        for (int i = 0; i < count; i += 3) {
            interrupts::unregister_temp_path(entries[static_cast<std::size_t>(i)]);
        }
        // A freed entry is reused, and the path it holds now is the one removed.
        const std::string reused = (dir / "reused").string();
        const int fd = ::open(reused.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0 || !interrupts::register_temp_path(reused.c_str())) {
            ::_exit(4);
        }
        ::close(fd);
        ::raise(SIGTERM);
        ::_exit(5);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

} // namespace

TEST(Interrupts, EveryRegisteredFileIsRemovedWhateverTheirNumber) {
    test::TempDir dir;
    constexpr int k_count = 200; // far more than any fixed table would hold
    const int status = run_child(dir.path(), k_count);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    for (int i = 0; i < k_count; ++i) {
        // Only the files whose registration ended are left.
        EXPECT_EQ(fs::exists(dir / file_name(i)), i % 3 == 0) << i;
    }
    EXPECT_FALSE(fs::exists(dir / "reused"));
}

TEST(Interrupts, APathTooLongToKeepIsAnError) {
    const std::string path(8192, 'a');
    const auto entry = interrupts::register_temp_path(path.c_str());
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), "path is too long to be removed on an interrupt");
}
