#pragma once

#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace quarnel::dirs {

// HOME when set and not empty, else the home field of the user's passwd entry.
std::optional<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME when absolute, else <home>/.config.
std::optional<std::filesystem::path> config_dir();
// $XDG_CACHE_HOME when absolute, else <home>/.cache.
std::optional<std::filesystem::path> cache_dir();
// $XDG_BIN_HOME when absolute, else <home>/.local/bin.
std::optional<std::filesystem::path> executable_dir();
// $XDG_STATE_HOME when absolute, else <home>/.local/state.
std::optional<std::filesystem::path> state_dir();

// <state_dir>/quarnel, created with its missing parents (the last one private
// to the user, 0700) when it does not exist. What the tool keeps about a
// target directory (its lock, its install record) lives here, never in the
// target directory itself. The error names the folder and the system error.
Result<std::filesystem::path> make_state_folder();

} // namespace quarnel::dirs
