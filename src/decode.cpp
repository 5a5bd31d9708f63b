/*
 * Decompresses a gzip, xz or bzip2 file as a stream, each decoder pulling compressed bytes from an
 * Input it owns and writing plain bytes into the caller's span. Every read call loops until it has
 * produced at least one byte, reached the end of the compressed stream or failed. It returns the
 * count of bytes written, and 0 once the stream has ended. A failure is kept in an Outcome and
 * returned again by every later call. make_decoder picks the decoder for a Compression value, and
 * read dispatches to it through std::visit.
 */
#include "decode.hpp"

#include <unistd.h>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace quarnel::decode {

namespace {

constexpr std::size_t k_input_buffer_size = 64 * 1024;

// The compressed side: the owned file and a bounded buffer of its bytes.
struct Input {
    Fd fd;
    std::vector<std::byte> buffer = std::vector<std::byte>(k_input_buffer_size);
    // Turns true when read returns 0; the decoders then stop refilling and treat buffered input as
    // the last.
    bool eof = false;

    // Reads the next piece into the buffer; 0 at the end of the file.
    Result<std::size_t> refill() {
        for (;;) {
            const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
            if (count >= 0) {
                eof = count == 0;
                return static_cast<std::size_t>(count);
            }
            // Reads are retried on EINTR; any other failure becomes the OS error text.
            if (errno != EINTR) {
                return fail(os_error_text(errno));
            }
        }
    }
};

// The libraries count in unsigned int.
unsigned int clamp_to_uint(std::size_t size) {
    // Sizes above UINT_MAX are cut to UINT_MAX, so one read call fills at most that many bytes.
    return static_cast<unsigned int>(std::min<std::size_t>(size, UINT_MAX));
}

// A failure is final: later reads repeat it rather than decode garbage.
struct Outcome {
    bool finished = false;
    std::string error;

    bool failed() const { return !error.empty(); }
    // The text is kept, so every later read of this decoder fails with the same message.
    std::unexpected<std::string> record(std::string text) {
        error = std::move(text);
        return fail(error);
    }
};

} // namespace

std::optional<Compression> compression_for_extension(std::string_view extension) {
    // The extension is compared without a leading dot and in exact case: "gz" matches, while "GZ"
    // and ".gz" do not.
    if (extension == "gz") {
        return Compression::gzip;
    }
    if (extension == "xz") {
        return Compression::xz;
    }
    if (extension == "bz2") {
        return Compression::bzip2;
    }
    return std::nullopt;
}

// ---- gzip ----

struct GzipDecoder::State {
    z_stream stream{};
    gz_header header{}; // filled by zlib; done turns 1 once the header is complete
    Input input;
    Outcome outcome;
};

void GzipDecoder::StateDeleter::operator()(State* state) const {
    // Only streams that inflateInit2 accepted reach this deleter; create deletes a State that
    // failed to initialise directly.
    inflateEnd(&state->stream);
    delete state;
}

Result<GzipDecoder> GzipDecoder::create(Fd input) {
    // zlib keeps a pointer back to the z_stream, so it lives on the heap and never moves.
    auto* raw = new State{};
    raw->input.fd = std::move(input);
    // 16 + MAX_WBITS: a gzip wrapper only, with header and trailer checked.
    if (inflateInit2(&raw->stream, 16 + MAX_WBITS) != Z_OK) {
        delete raw;
        return fail("cannot initialise gzip decoder");
    }
    std::unique_ptr<State, StateDeleter> state(raw);
    // Asks zlib to fill header while inflating, so read can tell a bad header from a bad body by
    // header.done.
    if (inflateGetHeader(&state->stream, &state->header) != Z_OK) {
        return fail("cannot initialise gzip decoder");
    }
    return GzipDecoder(std::move(state));
}

Result<std::size_t> GzipDecoder::read(std::span<std::byte> out) {
    State& s = *m_state;
    if (s.outcome.failed()) {
        return fail(s.outcome.error);
    }
    if (s.outcome.finished || out.empty()) {
        return 0;
    }
    z_stream& z = s.stream;
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = clamp_to_uint(out.size());
    const unsigned int room = z.avail_out;
    // The loop runs until inflate has written some output; a call that only consumed input or
    // header bytes leaves avail_out at room.
    while (z.avail_out == room) {
        if (z.avail_in == 0 && !s.input.eof) {
            auto count = s.input.refill();
            if (!count) {
                return s.outcome.record(count.error());
            }
            z.next_in = reinterpret_cast<Bytef*>(s.input.buffer.data());
            z.avail_in = static_cast<uInt>(*count);
        }
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            // Later gzip members, if any, are left unread.
            s.outcome.finished = true;
            break;
        }
        if (rc == Z_OK) {
            continue;
        }
        // Z_BUF_ERROR means no progress. It is final only when the buffered input is used up and
        // the file has ended; otherwise the next pass refills or retries.
        if (rc == Z_BUF_ERROR && !(z.avail_in == 0 && s.input.eof)) {
            continue;
        }
        if (rc == Z_BUF_ERROR) {
            return s.outcome.record(s.header.done == 1 ? "unexpected end of gzip stream" : "invalid gzip header");
        }
        if (rc == Z_MEM_ERROR) {
            return s.outcome.record("cannot allocate memory");
        }
        if (s.header.done != 1) {
            return s.outcome.record("invalid gzip header");
        }
        // zlib's message tells trailer check failures apart from other data errors; a null message
        // counts as a corrupt stream.
        const std::string_view message = z.msg != nullptr ? z.msg : "";
        if (message == "incorrect data check" || message == "incorrect length check") {
            return s.outcome.record("corrupt gzip stream does not have a matching checksum");
        }
        return s.outcome.record("corrupt deflate stream");
    }
    // Example: for a 4096-byte span with avail_out left at 1000, this returns 3096.
    return room - z.avail_out;
}

// ---- xz ----

struct XzDecoder::State {
    lzma_stream stream = LZMA_STREAM_INIT;
    Input input;
    Outcome outcome;
};

void XzDecoder::StateDeleter::operator()(State* state) const {
    lzma_end(&state->stream);
    delete state;
}

Result<XzDecoder> XzDecoder::create(Fd input) {
    // The deleter runs lzma_end on the failure return below as well; LZMA_STREAM_INIT gives the
    // stream its starting values.
    std::unique_ptr<State, StateDeleter> state(new State{});
    state->input.fd = std::move(input);
    // No memory limit and no flags: the first stream only, its check verified.
    const lzma_ret rc = lzma_stream_decoder(&state->stream, UINT64_MAX, 0);
    if (rc != LZMA_OK) {
        return fail(rc == LZMA_MEM_ERROR ? "cannot allocate memory" : "cannot initialise xz decoder");
    }
    return XzDecoder(std::move(state));
}

Result<std::size_t> XzDecoder::read(std::span<std::byte> out) {
    State& s = *m_state;
    if (s.outcome.failed()) {
        return fail(s.outcome.error);
    }
    if (s.outcome.finished || out.empty()) {
        return 0;
    }
    lzma_stream& z = s.stream;
    z.next_out = reinterpret_cast<uint8_t*>(out.data());
    // liblzma counts in size_t, so the span is used whole without clamping.
    z.avail_out = out.size();
    while (z.avail_out == out.size()) {
        if (z.avail_in == 0 && !s.input.eof) {
            auto count = s.input.refill();
            if (!count) {
                return s.outcome.record(count.error());
            }
            z.next_in = reinterpret_cast<const uint8_t*>(s.input.buffer.data());
            z.avail_in = *count;
        }
        // Once the file is exhausted, LZMA_FINISH tells liblzma that no more input follows.
        const lzma_ret rc = lzma_code(&z, s.input.eof ? LZMA_FINISH : LZMA_RUN);
        switch (rc) {
        case LZMA_OK:
            continue;
        case LZMA_STREAM_END:
            s.outcome.finished = true;
            // Bytes from the final call are returned at once; the next call returns 0.
            return out.size() - z.avail_out;
        case LZMA_BUF_ERROR:
            // No progress is possible: the input ended inside the stream.
            return s.outcome.record("premature eof");
        case LZMA_DATA_ERROR:
            return s.outcome.record("lzma data error");
        case LZMA_MEM_ERROR:
            return s.outcome.record("cannot allocate memory");
        case LZMA_OPTIONS_ERROR:
            return s.outcome.record("unsupported xz stream options");
        default:
            return s.outcome.record("corrupt xz stream");
        }
    }
    return out.size() - z.avail_out;
}

// ---- bzip2 ----

struct Bzip2Decoder::State {
    bz_stream stream{};
    Input input;
    Outcome outcome;
};

void Bzip2Decoder::StateDeleter::operator()(State* state) const {
    BZ2_bzDecompressEnd(&state->stream);
    delete state;
}

Result<Bzip2Decoder> Bzip2Decoder::create(Fd input) {
    // libbzip2 keeps a pointer back to the bz_stream, so it lives on the heap.
    auto* raw = new State{};
    raw->input.fd = std::move(input);
    // Verbosity 0, and the normal rather than the small-memory algorithm.
    const int rc = BZ2_bzDecompressInit(&raw->stream, 0, 0);
    if (rc != BZ_OK) {
        delete raw;
        return fail(rc == BZ_MEM_ERROR ? "bzip2: out of memory" : "cannot initialise bzip2 decoder");
    }
    return Bzip2Decoder(std::unique_ptr<State, StateDeleter>(raw));
}

Result<std::size_t> Bzip2Decoder::read(std::span<std::byte> out) {
    State& s = *m_state;
    if (s.outcome.failed()) {
        return fail(s.outcome.error);
    }
    if (s.outcome.finished || out.empty()) {
        return 0;
    }
    bz_stream& z = s.stream;
    z.next_out = reinterpret_cast<char*>(out.data());
    z.avail_out = clamp_to_uint(out.size());
    const unsigned int room = z.avail_out;
    while (z.avail_out == room) {
        if (z.avail_in == 0 && !s.input.eof) {
            auto count = s.input.refill();
            if (!count) {
                return s.outcome.record(count.error());
            }
            z.next_in = reinterpret_cast<char*>(s.input.buffer.data());
            z.avail_in = static_cast<unsigned int>(*count);
        }
        const unsigned int avail_in_before = z.avail_in;
        const int rc = BZ2_bzDecompress(&z);
        switch (rc) {
        case BZ_OK:
            // BZ_OK without progress would loop forever once input is gone. No input left, none
            // consumed in this call, no output, and the file at its end means the stream was cut
            // short.
            if (z.avail_in == 0 && s.input.eof && z.avail_in == avail_in_before && z.avail_out == room) {
                return s.outcome.record("decompression not finished but EOF reached");
            }
            continue;
        case BZ_STREAM_END:
            s.outcome.finished = true;
            return room - z.avail_out;
        case BZ_DATA_ERROR_MAGIC:
            return s.outcome.record("bzip2: bz2 header missing");
        case BZ_MEM_ERROR:
            return s.outcome.record("bzip2: out of memory");
        default:
            return s.outcome.record("bzip2: invalid data");
        }
    }
    return room - z.avail_out;
}

// ---- the variant ----

Result<Decoder> make_decoder(Compression compression, Fd input) {
    switch (compression) {
    case Compression::gzip:
        return GzipDecoder::create(std::move(input));
    case Compression::xz:
        return XzDecoder::create(std::move(input));
    case Compression::bzip2:
        return Bzip2Decoder::create(std::move(input));
    }
    // Reached only for a value outside the three enumerators.
    return fail("unknown compression");
}

Result<std::size_t> read(Decoder& decoder, std::span<std::byte> out) {
    // The span is captured by value, and the chosen decoder's read gets it unchanged.
    return std::visit([out](auto& chosen) { return chosen.read(out); }, decoder);
}

} // namespace quarnel::decode
