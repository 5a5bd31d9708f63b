#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "definition/records.hpp"

namespace quarnel::install {

// Whether the file at target_path must be (re)downloaded: yes when missing,
// else when its SHA-256 differs from the expected one. With skip_checksum an
// existing file counts as current unread. A definition without a checksum for
// this machine stops the run. Errors: file-system texts.
Result<bool> is_download_necessary(const std::filesystem::path& target_path,
                                   const definition::ChecksumDefinition& checksum,
                                   bool skip_checksum = false);

} // namespace quarnel::install
