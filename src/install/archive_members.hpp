#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "archive/decoder.hpp"
#include "base/error.hpp"
#include "definition/records.hpp"

namespace quarnel::install {

// Installs the members of a compressed tar archive that are missing or out of date.
// The URL is filled again with this machine's variables; unusable URLs, an
// unknown archive extension and unreadable tar headers stop the run.
// Errors: the cache folder's creation, the download's texts, and the failures
// while writing a member (its folder, its temporary file, its data, decoding,
// checksum, permissions).
Status process_tar_definition(std::string_view url, const definition::TarBinaryDefinition& definition,
                              const std::filesystem::path& target_dir, bool skip_checksum, bool dry_run);

// Reads the tar archive coming out of `decoder` once, front to back, and writes
// every entry whose path, without its first `strip_components` components,
// equals the `dest` of a member of `update_list` to that member's destination
// below target_dir (through a staged file, verified, with the member's
// permission bits); the last such entry wins. A dry run only reports matches.
// Errors and stops as for process_tar_definition.
Status extract_members(std::unique_ptr<archive::Decoder> decoder,
                       std::span<const definition::TarMemberDefinition* const> update_list,
                       const std::filesystem::path& target_dir, std::uint8_t strip_components,
                       bool skip_checksum, bool dry_run);

} // namespace quarnel::install
