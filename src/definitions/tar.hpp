#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config.hpp"
#include "decode.hpp"
#include "error.hpp"

namespace quarnel::definitions::tar {

// Installs the members of a compressed tar archive that are missing or out of date.
// The URL is filled again with this machine's variables; unusable URLs, an
// unknown archive extension and unreadable tar headers stop the run.
// Errors: the cache folder's creation, the download's texts, and the failures
// while writing a member (its folder, its data, decoding, checksum, permissions).
Status process_tar_definition(std::string_view url, const config::TarBinaryDefinition& definition,
                              const std::filesystem::path& target_dir, bool skip_checksum, bool dry_run);

// Reads the tar archive coming out of `decoder` once, front to back, and writes
// every entry whose path, without its first `strip_components` components,
// equals the `dest` of a member of `update_list` to that member's destination
// below target_dir (through a temporary file, verified, with the member's
// permission bits); the last such entry wins. A dry run only reports matches.
// Errors and stops as for process_tar_definition.
Status extract_members(decode::Decoder decoder, std::span<const config::TarMemberDefinition* const> update_list,
                       const std::filesystem::path& target_dir, std::uint8_t strip_components, bool skip_checksum,
                       bool dry_run);

// The last segment of a URL's path in encoded form (percent escapes kept; the
// query and fragment are not part of it). Error: the URL parser's text.
Result<std::string> last_path_segment(std::string_view url);

// The part of a file name after its last "."; none when it has no "." or its
// only "." is its first character.
std::optional<std::string_view> file_name_extension(std::string_view name);

} // namespace quarnel::definitions::tar
