#pragma once

#include <filesystem>
#include <string_view>

#include "config.hpp"
#include "error.hpp"

namespace quarnel::definitions::direct {

// Installs a program that is itself the download, unless it is current.
Status process_direct_definition(std::string_view url, const config::DirectBinaryDefinition& definition,
                                 const std::filesystem::path& target_dir, bool skip_checksum, bool dry_run);

} // namespace quarnel::definitions::direct
