#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace quarnel::archive {

// Decompressed bytes of a file. A decoder owns its input file and library
// stream, reads the compressed bytes through a bounded buffer, and decodes only
// the first gzip member, xz stream or bzip2 stream: whatever follows it is
// never read. Input that ends before the stream does is an error, and a
// failure is final: later reads repeat it rather than decode garbage.
class Decoder {
public:
    virtual ~Decoder() = default;
    // Fills at most out.size() bytes and returns how many; 0 means the stream
    // ended cleanly (and its trailer was checked).
    virtual Result<std::size_t> read(std::span<std::byte> out) = 0;
};

// gzip: zlib, with the header parsed and the trailer's CRC-32 and length checked.
//   Errors: "invalid gzip header", "corrupt deflate stream",
//   "corrupt gzip stream does not have a matching checksum", "unexpected end of gzip stream".
// xz: liblzma's stream decoder without memory limit or flags; the integrity
//   check is verified where its type is supported. Errors: "corrupt xz stream",
//   "lzma data error", "premature eof", "cannot allocate memory".
// bzip2: libbzip2 in normal (not small-memory) mode. Errors: "bzip2: invalid data",
//   "bzip2: bz2 header missing", "decompression not finished but EOF reached", "bzip2: out of memory".
// Every decoder also passes on a read error "{} (os error {})".
enum class Compression { gzip, xz, bzip2 };

// The compression a file name extension ("gz", "xz", "bz2", compared exactly)
// stands for; nullopt for any other extension.
std::optional<Compression> compression_for_extension(std::string_view extension);

// The part of a file name after its last "."; none when it has no "." or its
// only "." is its first character.
std::optional<std::string_view> file_name_extension(std::string_view name);

// A decoder of the given kind over input, positioned where its data starts.
Result<std::unique_ptr<Decoder>> make_decoder(Compression compression, Fd input);

} // namespace quarnel::archive
