/*
 * Decodes bzip2 through libbzip2 behind the StreamDecoder interface. open_bzip2 builds the decoder
 * on the heap and only then initialises the library stream, which stays at that address. Each
 * decode call fills the caller's buffer from input pulled through refill. When one bzip2 stream
 * ends and input remains, restart replaces the library stream, so concatenated streams decode as
 * one.
 */
#include <bzlib.h>

#include "archive/stream_decoder.hpp"

namespace quarnel::archive {

namespace {

class Bzip2Decoder final : public StreamDecoder {
public:
    explicit Bzip2Decoder(Fd input) : StreamDecoder(std::move(input)) {}
    ~Bzip2Decoder() override {
        // Keeps the destructor from ending a stream that was never initialised, or whose
        // reinitialisation in restart failed.
        if (m_initialised) {
            BZ2_bzDecompressEnd(&m_stream);
        }
    }

    // libbzip2 keeps a pointer back to the bz_stream, so the decoder never moves once this ran.
    Status initialise() {
        // The two zeros ask for no verbosity and for the normal rather than the small-memory
        // algorithm.
        const int rc = BZ2_bzDecompressInit(&m_stream, 0, 0);
        if (rc != BZ_OK) {
            return fail(rc == BZ_MEM_ERROR ? "bzip2: out of memory" : "cannot initialise bzip2 decoder");
        }
        m_initialised = true;
        return {};
    }

protected:
    Result<std::size_t> decode(std::span<std::byte> out) override {
        bz_stream& z = m_stream;
        z.next_out = reinterpret_cast<char*>(out.data());
        z.avail_out = clamp_to_uint(out.size());
        const unsigned int room = z.avail_out;
        // The loop runs until some output appears or the input is used up; if one call writes 100
        // bytes into an 8192-byte buffer, avail_out drops below room and 100 is returned.
        while (z.avail_out == room) {
            if (z.avail_in == 0 && !input_ended()) {
                TRY_ASSIGN(const std::span<std::byte> piece, refill());
                z.next_in = reinterpret_cast<char*>(piece.data());
                z.avail_in = static_cast<unsigned int>(piece.size());
            }
            if (m_stream_ended) {
                // Parallel compressors write one stream after another: anything
                // after a stream must be the next one.
                if (z.avail_in == 0) {
                    // This is the only clean end: the last stream ended and no input is left, and
                    // the break returns whatever this call produced, 0 when nothing.
                    if (input_ended()) {
                        finished();
                        break;
                    }
                    continue;
                }
                TRY(restart());
            }
            const unsigned int avail_in_before = z.avail_in;
            const int rc = BZ2_bzDecompress(&z);
            switch (rc) {
            case BZ_OK:
                // Truncated input: nothing was left to consume, nothing more can be read and no
                // output appeared, so looping again could never progress.
                if (z.avail_in == 0 && input_ended() && z.avail_in == avail_in_before &&
                    z.avail_out == room) {
                    return failed("decompression not finished but EOF reached");
                }
                continue;
            case BZ_STREAM_END:
                m_stream_ended = true;
                continue;
            case BZ_DATA_ERROR_MAGIC:
                return failed("bzip2: bz2 header missing");
            case BZ_MEM_ERROR:
                return failed("bzip2: out of memory");
            default:
                return failed("bzip2: invalid data");
            }
        }
        // The number of bytes written into out by this call.
        return room - z.avail_out;
    }

private:
    // A fresh library stream that goes on with the unread input.
    Status restart() {
        // BZ2_bzDecompressEnd and the reset below clear the buffer pointers, so the unread input
        // and the remaining output room are saved first and put back after the new init.
        bz_stream& z = m_stream;
        char* next_in = z.next_in;
        const unsigned int avail_in = z.avail_in;
        char* next_out = z.next_out;
        const unsigned int avail_out = z.avail_out;
        BZ2_bzDecompressEnd(&z);
        // Cleared before init so that, if init fails, the destructor does not end the stream a
        // second time.
        m_initialised = false;
        z = bz_stream{};
        const int rc = BZ2_bzDecompressInit(&z, 0, 0);
        if (rc != BZ_OK) {
            // failed, unlike fail, stores the message, so every later read repeats it.
            return failed(rc == BZ_MEM_ERROR ? "bzip2: out of memory" : "cannot initialise bzip2 decoder");
        }
        m_initialised = true;
        z.next_in = next_in;
        z.avail_in = avail_in;
        z.next_out = next_out;
        z.avail_out = avail_out;
        m_stream_ended = false;
        return {};
    }

    bz_stream m_stream{};
    bool m_initialised = false;
    bool m_stream_ended = false;
};

} // namespace

Result<std::unique_ptr<Decoder>> open_bzip2(Fd input) {
    // Built on the heap before initialise, so the bz_stream never moves after libbzip2 has seen
    // its address.
    auto decoder = std::make_unique<Bzip2Decoder>(std::move(input));
    TRY(decoder->initialise());
    return decoder;
}

} // namespace quarnel::archive
