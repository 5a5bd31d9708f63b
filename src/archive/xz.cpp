/*
 * Decompresses xz input for the stream decoder base class with liblzma: open_xz builds the decoder
 * and runs initialise before handing it out, and each decode call feeds refilled input pieces to
 * lzma_code until some output appears or the stream ends. Reaching the end of the concatenated
 * streams marks the decoder finished; every other failing liblzma outcome becomes the final error.
 */
#include <lzma.h>

#include "archive/stream_decoder.hpp"

namespace quarnel::archive {

namespace {

class XzDecoder final : public StreamDecoder {
public:
    explicit XzDecoder(Fd input) : StreamDecoder(std::move(input)) {}
    ~XzDecoder() override { lzma_end(&m_stream); }

    Status initialise() {
        // No memory limit; every stream up to the end of the input (with the
        // format's stream padding between them), each one's check verified.
        const lzma_ret rc = lzma_stream_decoder(&m_stream, UINT64_MAX, LZMA_CONCATENATED);
        if (rc != LZMA_OK) {
            return fail(rc == LZMA_MEM_ERROR ? "cannot allocate memory" : "cannot initialise xz decoder");
        }
        return {};
    }

protected:
    Result<std::size_t> decode(std::span<std::byte> out) override {
        lzma_stream& z = m_stream;
        z.next_out = reinterpret_cast<uint8_t*>(out.data());
        z.avail_out = out.size();
        // Loops until at least one byte is produced, so a call returns 0 only at the stream's end;
        // input that yields no output yet is consumed over several turns.
        while (z.avail_out == out.size()) {
            if (z.avail_in == 0 && !input_ended()) {
                TRY_ASSIGN(const std::span<std::byte> piece, refill());
                z.next_in = reinterpret_cast<const uint8_t*>(piece.data());
                z.avail_in = piece.size();
            }
            // LZMA_FINISH once the file is exhausted lets liblzma, in concatenated mode, report
            // the end instead of waiting for another stream.
            const lzma_ret rc = lzma_code(&z, input_ended() ? LZMA_FINISH : LZMA_RUN);
            switch (rc) {
            case LZMA_OK:
                continue;
            case LZMA_STREAM_END:
                finished();
                return out.size() - z.avail_out;
            case LZMA_BUF_ERROR:
                // No progress is possible: the input ended inside the stream.
                return failed("premature eof");
            case LZMA_DATA_ERROR:
                return failed("lzma data error");
            case LZMA_MEM_ERROR:
                return failed("cannot allocate memory");
            case LZMA_OPTIONS_ERROR:
                return failed("unsupported xz stream options");
            default:
                return failed("corrupt xz stream");
            }
        }
        return out.size() - z.avail_out;
    }

private:
    // Starts zeroed, so avail_in is 0 and the first decode call refills.
    lzma_stream m_stream = LZMA_STREAM_INIT;
};

} // namespace

Result<std::unique_ptr<Decoder>> open_xz(Fd input) {
    auto decoder = std::make_unique<XzDecoder>(std::move(input));
    TRY(decoder->initialise());
    return decoder;
}

} // namespace quarnel::archive
