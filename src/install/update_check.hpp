#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "definition/records.hpp"

namespace quarnel::install {

// Whether a regular file is at path, directly or through a symbolic link
// (false when nothing is, or a link points nowhere). Nothing is opened. Errors:
// a directory, FIFO, socket or device there, or a link to one ("destination
// ... is a ..., not a regular file; ..."), and file-system texts with the path.
Result<bool> regular_destination_exists(const std::filesystem::path& path);

// Whether the file at target_path must be (re)downloaded: yes when missing,
// else when its SHA-256 differs from the expected one. With skip_checksum an
// existing file counts as current unread. A definition without a checksum for
// this machine stops the run. Errors: those of regular_destination_exists and
// file-system texts with the path.
Result<bool> is_download_necessary(const std::filesystem::path& target_path,
                                   const definition::ChecksumDefinition& checksum,
                                   bool skip_checksum = false);

} // namespace quarnel::install
