/*
 * Finds the per-user home, config, cache, bin and state directories from XDG variables, falling
 * back to paths below the home directory, and creates the tool's state folder.
 */
#include "base/dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quarnel::dirs {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_from_env(const char* name) {
    const char* value = std::getenv(name);
    // A relative or empty value is ignored, so the caller falls back to the home-based path.
    if (value != nullptr && value[0] == '/') {
        return fs::path(value);
    }
    return std::nullopt;
}

std::optional<fs::path> below_home(const char* variable, const char* relative) {
    if (auto from_env = absolute_from_env(variable)) {
        return from_env;
    }
    if (auto home = home_dir()) {
        return *home / relative;
    }
    return std::nullopt;
}

} // namespace

std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return fs::path(home);
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when no limit is known; 16384 bytes is then the buffer size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // Success with a null result means no passwd entry exists for the user.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
        return fs::path(result->pw_dir);
    }
    return std::nullopt;
}

std::optional<fs::path> config_dir() { return below_home("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> cache_dir() { return below_home("XDG_CACHE_HOME", ".cache"); }
std::optional<fs::path> executable_dir() { return below_home("XDG_BIN_HOME", ".local/bin"); }
std::optional<fs::path> state_dir() { return below_home("XDG_STATE_HOME", ".local/state"); }

Result<fs::path> make_state_folder() {
    const auto state = state_dir();
    if (!state) {
        return fail("state directory not set and auto-detection failed");
    }
    const fs::path folder = *state / "quarnel";
    std::error_code error;
    // Parents are created with default permissions; only the last folder is made separately with
    // mode 0700.
    fs::create_directories(*state, error);
    if (error) {
        return fail(fmt::format("state directory {} cannot be created: {}", quoted(*state), error.message()));
    }
    // An existing folder is accepted as it is, its mode unchanged.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(
            fmt::format("state directory {} cannot be created: {}", quoted(folder), os_error_text(errno)));
    }
    return folder;
}

} // namespace quarnel::dirs
