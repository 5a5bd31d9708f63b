#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quarnel::test {

using Env = std::map<std::string, std::string>;

// The base of the tests that run the built binary: a fresh home holding an
// empty definition folder and an empty target folder, a loopback server, and
// runs of the binary in an environment confined to that home.
class EndToEnd : public ::testing::Test {
protected:
    EndToEnd();

    // --config-dir and --target-dir naming this fixture's folders (as they
    // are when called: a test may point target_dir elsewhere), then `extra`.
    std::vector<std::string> arguments(const std::vector<std::string>& extra = {}) const;
    // base_env(home) with `extra` added or replacing.
    Env environment(const Env& extra = {}) const;

    // The binary with arguments(extra), in environment(env).
    ProcessResult run(const std::vector<std::string>& extra = {}, const Env& env = {}) const;
    // The binary with exactly `args` (no folders added), in environment(env).
    ProcessResult run_exactly(const std::vector<std::string>& args, const Env& env = {}) const;
    // The binary with arguments(), in environment(env); `on_start` receives
    // its process id while it runs, for tests that signal it.
    ProcessResult run_watched(const std::function<void(pid_t)>& on_start, const Env& env = {}) const;

    // Writes config_dir / name.
    void write_definition(const std::string& name, const std::string& text) const;

    TempDir home;
    std::filesystem::path config_dir = home / "definitions";
    std::filesystem::path target_dir = home / "bin";
    HttpServer server;
};

// The lines of standard error with their time stamps taken out, in order.
std::vector<std::string> records(const std::string& err);

// Whether standard error holds `record` (a line without its time stamp).
bool has_record(const std::string& err, const std::string& record);

// The last line of standard error: where a stop puts its message.
std::string stop_line(const std::string& err);

// The installers' temporary files (".tmp-" names) anywhere below `dir`.
std::vector<std::string> temp_files_in(const std::filesystem::path& dir);

// Polls `predicate` until it holds (true) or `limit` has passed (false).
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace quarnel::test
