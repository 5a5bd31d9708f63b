/*
 * Runs child processes for tests and captures what they write. run_process builds the argv and
 * envp arrays before fork, points the child's standard input at /dev/null and its standard output
 * and error at two pipes, then polls both pipes until each reaches end of file, sends SIGKILL once
 * the timeout passes, and reaps the child to fill status or signal. run_quarnel layers base_env
 * and extra variables over run_process. run_on_terminal instead gives the child's standard error a
 * pseudo-terminal of a chosen width. lines_of and without_timestamp reshape captured text for
 * comparisons.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace quarnel::test {

namespace fs = std::filesystem;

namespace {

// argv and envp arrays for execve, built before fork so that the child only
// calls async-signal-safe functions.
struct CommandLine {
    // argv[0] is the program path itself. Variables come out in the map's sorted name order. A
    // sanitizer variable from this process is added only when the caller's env lacks it, so an
    // explicit value always wins.
    CommandLine(const fs::path& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
        strings.push_back(program.string());
        strings.insert(strings.end(), args.begin(), args.end());
        for (const auto& [name, value] : env) {
            env_strings.push_back(name + "=" + value);
        }
        // A sanitized build's children are sanitized too: they get the same settings.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            const char* value = std::getenv(name);
            if (value != nullptr && env.find(name) == env.end()) {
                env_strings.push_back(std::string(name) + "=" + value);
            }
        }
        // The pointers refer to strings already held by this same object; nothing is added to
        // those vectors afterwards, so no reallocation moves them.
        for (auto& s : strings) {
            argv.push_back(s.data());
        }
        // execve needs both arrays to end with a null pointer.
        argv.push_back(nullptr);
        for (auto& s : env_strings) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
    }
    std::vector<std::string> strings;
    std::vector<std::string> env_strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

} // namespace

ProcessResult run_process(const fs::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    // With O_CLOEXEC the child loses its own copies of the pipe ends at execve; the copies dup2
    // makes at 1 and 2 do not carry the flag, so the program keeps only those.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    CommandLine command(program, args, options.env);

    // The child uses only dup2, chdir, execve and _exit, with no allocation between fork and exec.
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // A failed chdir exits with 127, the same status as a failed execve, so the caller cannot
        // tell the two apart.
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) {
            ::_exit(127);
        }
        ::execve(command.argv[0], command.argv.data(), command.envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent closed its write ends just above, so a read returns 0 once every holder of the
    // write ends has closed them. on_start runs before any output is read.
    if (options.on_start) {
        options.on_start(pid);
    }

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    bool killed = false;
    // The loop ends only when both streams have reached end of file or failed.
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // SIGKILL is sent once; reading then goes on until the pipes close.
        if (left.count() <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        const int ready =
            ::poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<long long>(left.count(), 1000)));
        // EINTR simply retries. Any other poll error stops reading and goes straight to waitpid.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or fails, and that
            // stream is closed. poll ignores entries whose fd is -1.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[8192];
                const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
                if (count > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(count));
                } else if (count == 0 || errno != EINTR) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
    }
    // This blocks until the child ends. After SIGKILL that happens promptly.
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    // When the child is ended by a signal, status stays at its default -1 and signal holds the
    // signal number.
    if (WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
    }
    return result;
}

// The path is the QUARNEL_BINARY macro, fixed at compile time.
fs::path quarnel_binary() { return QUARNEL_BINARY; }

std::map<std::string, std::string> base_env(const fs::path& home) {
    // run_process passes nothing else, so these are the only variables the binary sees.
    return {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_BIN_HOME", (home / ".local/bin").string()},
        {"XDG_STATE_HOME", (home / ".local/state").string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "C.UTF-8"},
    };
}

ProcessResult run_quarnel(const std::vector<std::string>& args, const fs::path& home,
                          const std::map<std::string, std::string>& extra_env) {
    ProcessOptions options;
    // An extra variable with the same name replaces the base value.
    options.env = base_env(home);
    for (const auto& [name, value] : extra_env) {
        options.env[name] = value;
    }
    return run_process(quarnel_binary(), args, options);
}

// Runs the built binary with standard error on a pseudo-terminal `columns` wide and
// returns what the terminal received.
std::string run_on_terminal(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, unsigned short columns) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    // ptsname is copied into a string before fork.
    const std::string slave_name = ::ptsname(master);
    winsize size{};
    size.ws_row = 24;
    // The rows are fixed at 24. The size is set on the master, and the child reads it through its
    // terminal.
    size.ws_col = columns;
    ::ioctl(master, TIOCSWINSZ, &size);

    CommandLine command(quarnel_binary(), args, env);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int slave = ::open(slave_name.c_str(), O_RDWR);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(slave, 2);
        ::execve(command.argv[0], command.argv.data(), command.envp.data());
        ::_exit(127);
    }
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop stops on the 60-second deadline or on a read that fails with anything but EINTR.
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        // A poll timeout or error only loops back to check the deadline again.
        if (::poll(&fd, 1, 1000) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t count = ::read(master, buffer, sizeof buffer);
        if (count <= 0) {
            if (count < 0 && errno == EINTR) {
                continue;
            }
            break; // EIO once the child has closed the terminal
        }
        output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(master);
    // The child is reaped only so it does not linger; its status is dropped.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return output;
}

// getline drops each '\n'. A final newline adds no empty line, "a\n\nb" gives "a", "" and "b", and
// a '\r' stays in the line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string without_timestamp(const std::string& line) {
    // The pattern matches only at the start, covering the opening bracket, date, time, "Z" and one
    // space. A line without this stamp comes back unchanged.
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
    return std::regex_replace(line, stamp, "", std::regex_constants::format_first_only);
}

} // namespace quarnel::test
