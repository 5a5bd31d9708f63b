#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarnel::test {

struct ProcessResult {
    int status = -1; // exit status, or -1 when ended by a signal
    int signal = 0;  // the signal that ended it, or 0
    std::string out; // standard output
    std::string err; // standard error
};

struct ProcessOptions {
    // The whole environment of the child (nothing is inherited).
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> cwd;
    std::chrono::seconds timeout{60}; // killed with SIGKILL past this
    // Called with the child's process id once it runs (from the calling thread),
    // for tests that signal the child while it works.
    std::function<void(pid_t)> on_start;
};

// Runs a program with arguments, standard input from /dev/null, and collects its output.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options);

// The built quarnel binary.
std::filesystem::path quarnel_binary();

// A minimal environment for running quarnel in a test: HOME and the XDG
// variables under `home`, a PATH, no proxy or logger variables.
std::map<std::string, std::string> base_env(const std::filesystem::path& home);

// Runs the built binary with base_env(home) plus extra variables.
ProcessResult run_quarnel(const std::vector<std::string>& args, const std::filesystem::path& home,
                          const std::map<std::string, std::string>& extra_env = {});

// Runs the built binary with standard error on a pseudo-terminal `columns`
// wide (standard input and output on /dev/null) and returns what the terminal received.
std::string run_on_terminal(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, unsigned short columns = 80);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// A log line with its time stamp taken out: "[T WARN  quarnel] text" -> "WARN  quarnel] text".
std::string without_timestamp(const std::string& line);

} // namespace quarnel::test
