#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "definition/records.hpp"
#include "install/options.hpp"
#include "install/staged_file.hpp"

namespace quarnel::install {

// Installs a program that is itself the download, unless it is current.
Status process_direct_definition(std::string_view url, const definition::DirectBinaryDefinition& definition,
                                 const std::filesystem::path& target_dir, const Options& options);

// Downloads url next to destination and renames it over it, after the digest
// has been checked against `check`, with `perms` set before the rename. The
// destination is untouched on any failure. The download is hashed even when
// the check does not verify, for the install record.
Result<InstalledFile> download_to_destination(std::string_view url, const std::filesystem::path& destination,
                                              const ChecksumCheck& check, std::uint32_t perms,
                                              const fetch::HttpOptions& http = {});

} // namespace quarnel::install
