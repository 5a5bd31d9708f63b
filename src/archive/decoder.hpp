#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace quarnel::archive {

// Decompressed bytes of a file. A decoder owns its input file and library
// stream and reads the compressed bytes through a bounded buffer. Input made of
// several streams is decoded whole, as the formats' own tools do: concatenated
// gzip members (zero bytes after the last one are padding), xz streams with
// their stream padding, bzip2 streams, zstd frames (skippable ones passed
// over). Input that ends before a stream does is an error, and a failure is
// final: later reads repeat it rather than decode garbage.
class Decoder {
public:
    virtual ~Decoder() = default;
    // Fills at most out.size() bytes and returns how many; 0 means the stream
    // ended cleanly (and its trailer was checked).
    virtual Result<std::size_t> read(std::span<std::byte> out) = 0;
};

// none: the bytes as they are (a plain tar archive).
// gzip: zlib, with the header parsed and the trailer's CRC-32 and length checked.
//   Errors: "invalid gzip header", "corrupt deflate stream",
//   "corrupt gzip stream does not have a matching checksum", "unexpected end of gzip stream",
//   "trailing garbage after gzip stream" (non-zero bytes after zero padding).
// xz: liblzma's stream decoder without memory limit, concatenated streams
//   allowed; the integrity check is verified where its type is supported.
//   Errors: "corrupt xz stream", "lzma data error", "premature eof", "cannot allocate memory".
// bzip2: libbzip2 in normal (not small-memory) mode. Errors: "bzip2: invalid data",
//   "bzip2: bz2 header missing", "decompression not finished but EOF reached", "bzip2: out of memory".
// zstd: libzstd's streaming decoder with its default window limit (128 MiB).
//   Errors: "zstd: " + libzstd's error name, "unexpected end of zstd stream".
// Every decoder also passes on a read error "{} (os error {})".
enum class Compression { none, gzip, xz, bzip2, zstd };

// The compression a file name extension stands for, compared without regard
// to case: "tar" (none), "gz" and "tgz", "xz" and "txz", "bz2", "tbz" and
// "tbz2", "zst" and "tzst"; nullopt for any other extension.
std::optional<Compression> compression_for_extension(std::string_view extension);

// The part of a file name after its last "."; none when it has no "." or its
// only "." is its first character.
std::optional<std::string_view> file_name_extension(std::string_view name);

// A decoder of the given kind over input, positioned where its data starts;
// `prefix` holds bytes already taken from the input (to look at them), which
// the decoder reads first.
Result<std::unique_ptr<Decoder>> make_decoder(Compression compression, Fd input,
                                              std::vector<std::byte> prefix = {});

} // namespace quarnel::archive
