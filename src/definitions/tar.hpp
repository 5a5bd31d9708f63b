#pragma once

#include <filesystem>
#include <string_view>

#include "config.hpp"
#include "error.hpp"

namespace quarnel::definitions::tar {

// Installs the members of a compressed tar archive that are missing or out of date.
Status process_tar_definition(std::string_view url, const config::TarBinaryDefinition& definition,
                              const std::filesystem::path& target_dir, bool skip_checksum, bool dry_run);

} // namespace quarnel::definitions::tar
