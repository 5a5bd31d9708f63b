#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "fd.hpp"

namespace quarnel::decode {

enum class Compression { gzip, xz, bzip2 };

// The compression a file name extension ("gz", "xz", "bz2", compared exactly)
// stands for; nullopt for any other extension.
std::optional<Compression> compression_for_extension(std::string_view extension);

// Each decoder owns its input file and library stream, reads the compressed
// bytes through a bounded buffer, and decodes only the first gzip member, xz
// stream or bzip2 stream: whatever follows it is never read.
// read() fills at most out.size() bytes and returns how many; 0 means the
// stream ended cleanly. Input that ends before the stream does is an error.

// zlib, with the gzip header parsed and the trailer's CRC-32 and length checked.
// Errors: "invalid gzip header", "corrupt deflate stream",
// "corrupt gzip stream does not have a matching checksum",
// "unexpected end of gzip stream", or a read error "{} (os error {})".
class GzipDecoder {
public:
    static Result<GzipDecoder> create(Fd input);
    Result<std::size_t> read(std::span<std::byte> out);

    struct State;
    struct StateDeleter {
        void operator()(State* state) const;
    };

private:
    explicit GzipDecoder(std::unique_ptr<State, StateDeleter> state) : m_state(std::move(state)) {}
    std::unique_ptr<State, StateDeleter> m_state;
};

// liblzma's stream decoder without memory limit or flags; the integrity check
// is verified where its type is supported.
// Errors: "corrupt xz stream", "lzma data error", "premature eof",
// "cannot allocate memory", or a read error.
class XzDecoder {
public:
    static Result<XzDecoder> create(Fd input);
    Result<std::size_t> read(std::span<std::byte> out);

    struct State;
    struct StateDeleter {
        void operator()(State* state) const;
    };

private:
    explicit XzDecoder(std::unique_ptr<State, StateDeleter> state) : m_state(std::move(state)) {}
    std::unique_ptr<State, StateDeleter> m_state;
};

// libbzip2 in normal (not small-memory) mode.
// Errors: "bzip2: invalid data", "bzip2: bz2 header missing",
// "decompression not finished but EOF reached", "bzip2: out of memory", or a read error.
class Bzip2Decoder {
public:
    static Result<Bzip2Decoder> create(Fd input);
    Result<std::size_t> read(std::span<std::byte> out);

    struct State;
    struct StateDeleter {
        void operator()(State* state) const;
    };

private:
    explicit Bzip2Decoder(std::unique_ptr<State, StateDeleter> state) : m_state(std::move(state)) {}
    std::unique_ptr<State, StateDeleter> m_state;
};

using Decoder = std::variant<GzipDecoder, XzDecoder, Bzip2Decoder>;

// A decoder of the given kind over input, positioned where its data starts.
Result<Decoder> make_decoder(Compression compression, Fd input);

// Reads decoded bytes from whichever decoder it is (see the classes above).
Result<std::size_t> read(Decoder& decoder, std::span<std::byte> out);

} // namespace quarnel::decode
