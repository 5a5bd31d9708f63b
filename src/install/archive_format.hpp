#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "archive/decoder.hpp"

namespace quarnel::install {

// How a downloaded archive is read.
struct ArchiveFormat {
    bool zip = false;
    archive::Compression compression = archive::Compression::none; // tar only
};

// The format of a tar definition's download, from its file name's extension
// and its first bytes (`head`). The name decides when the table knows its
// extension and the bytes agree (or say nothing); the bytes decide when the
// name has no known extension. Stops: the name and the bytes disagree
// ("archive should be a gzip stream: tool.tar.gz starts with \"<!DOCTYPE html>\"",
// "... is an xz stream"); a zip archive ("... is a zip archive, which `action =
// \"zip\"` reads"); neither gives a format (the stops without detection:
// "archive file name should have an extension: {quoted}", "not yet implemented: unimplemented").
ArchiveFormat tar_format(std::string_view file_name, std::span<const std::byte> head);

// For a zip definition: a zip archive by its bytes, or by a ".zip" name when
// the bytes are binary of no known format (a self-extracting archive keeps its
// directory at the end). Stops when the bytes are text or another format.
ArchiveFormat zip_format(std::string_view file_name, std::span<const std::byte> head);

// The compression of a single compressed program (gzip, xz, bzip2 or zstd),
// with the same rules as tar_format. Stops: disagreement as above; neither
// gives one ("program should be a gzip, xz, bzip2 or zstd stream: {name} is ...").
archive::Compression program_compression(std::string_view file_name, std::span<const std::byte> head);

} // namespace quarnel::install
