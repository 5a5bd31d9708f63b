#pragma once

#include <filesystem>
#include <optional>

namespace quarnel::dirs {

// HOME when set and not empty, else the home field of the user's passwd entry.
std::optional<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME when absolute, else <home>/.config.
std::optional<std::filesystem::path> config_dir();
// $XDG_CACHE_HOME when absolute, else <home>/.cache.
std::optional<std::filesystem::path> cache_dir();
// $XDG_BIN_HOME when absolute, else <home>/.local/bin.
std::optional<std::filesystem::path> executable_dir();

} // namespace quarnel::dirs
