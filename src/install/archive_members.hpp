#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "archive/decoder.hpp"
#include "base/error.hpp"
#include "definition/records.hpp"
#include "install/archive_format.hpp"
#include "install/options.hpp"

namespace quarnel::install {

// Installs the members of a tar archive (plain or compressed) that are missing
// or out of date. The URL is filled again with this machine's variables; the
// format comes from the file name and the first bytes of the download (see
// tar_format). Unusable URLs, a format that cannot be told or that the name
// and the bytes disagree on, unreadable headers and matched entries that are
// folders or links to no file of the archive stop the run.
// Errors: the cache folder's creation, the download's texts, and the failures
// while writing a member (its folder, its temporary file, its data, decoding,
// checksum, permissions).
Status process_tar_definition(std::string_view url, const definition::TarBinaryDefinition& definition,
                              const std::filesystem::path& target_dir, const Options& options);

// The same for the members of a zip archive, read from the downloaded file with seeking.
Status process_zip_definition(std::string_view url, const definition::ZipBinaryDefinition& definition,
                              const std::filesystem::path& target_dir, const Options& options);

// Reads the archive in archive_fd (from its first byte, whatever its offset)
// in the given format, and installs members as extract_members describes. The
// files that matched links lead to are read in a second pass over the file.
Status extract_archive_members(int archive_fd, const ArchiveFormat& format,
                               std::span<const definition::TarMemberDefinition* const> update_list,
                               const std::filesystem::path& target_dir, std::uint8_t strip_components,
                               const Options& options);

// Reads the tar archive coming out of `decoder` once, front to back, and writes
// every entry whose path, without its first `strip_components` components,
// equals the `dest` of a member of `update_list` to that member's destination
// below target_dir (through a staged file, verified, with the member's
// permission bits); the last such entry wins. A matched symbolic or hard link
// installs the data of the regular file it leads to inside the archive, which
// needs a second reading that this single-pass input cannot give (an error).
// A dry run only reports matches.
// Errors and stops as for process_tar_definition.
Status extract_members(std::unique_ptr<archive::Decoder> decoder,
                       std::span<const definition::TarMemberDefinition* const> update_list,
                       const std::filesystem::path& target_dir, std::uint8_t strip_components,
                       const Options& options);

} // namespace quarnel::install
