#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "install/staged_file.hpp"

namespace quarnel::install {

// Downloads url, a single gzip, xz, bzip2 or zstd compressed program, and
// decompresses it while it arrives into a staged file next to destination: a
// worker thread decodes from a pipe the download is written into, and hashes
// what it writes. The compression comes from the URL's file name and the first
// bytes (program_compression, which stops when they disagree or say nothing).
// The digest checked against `check` is the decompressed program's. The
// destination is untouched on any failure. A download failure that may pass
// is tried again (http.retries) from the start, with a fresh decoder and the
// staged file emptied: what went through the decoder cannot be resumed.
// Errors: the download's texts (they win over what the decoder then saw), the
// decoder's, write failures.
Result<InstalledFile> download_decompressed(std::string_view url, const std::filesystem::path& destination,
                                            const ChecksumCheck& check, std::uint32_t perms,
                                            const fetch::HttpOptions& http = {});

} // namespace quarnel::install
