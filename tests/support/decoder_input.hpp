#pragma once

#include <memory>
#include <string>

#include "archive/decoder.hpp"
#include "base/fd.hpp"
#include "support/temp_dir.hpp"

namespace quarnel::test {

// A read-only descriptor over bytes written to a fresh file in dir, so the
// decoders read through a real file as they do in a run.
Fd open_bytes(const TempDir& dir, const std::string& bytes);

// data compressed in the given form (none: unchanged).
std::string compress(archive::Compression compression, std::string_view data);

// A decoder over the compressed bytes; throws when the decoder cannot start.
std::unique_ptr<archive::Decoder> decoder_over(const TempDir& dir, const std::string& compressed,
                                               archive::Compression compression = archive::Compression::gzip);

} // namespace quarnel::test
