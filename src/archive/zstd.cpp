#include <zstd.h>

#include <string>

#include "archive/stream_decoder.hpp"

namespace quarnel::archive {

namespace {

class ZstdDecoder final : public StreamDecoder {
public:
    explicit ZstdDecoder(Fd input) : StreamDecoder(std::move(input)) {}
    ~ZstdDecoder() override { ZSTD_freeDCtx(m_context); }

    Status initialise() {
        m_context = ZSTD_createDCtx();
        if (m_context == nullptr) {
            return fail("cannot allocate memory");
        }
        return {};
    }

protected:
    Result<std::size_t> decode(std::span<std::byte> out) override {
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        while (output.pos == 0) {
            if (m_input.pos == m_input.size && !input_ended()) {
                TRY_ASSIGN(const std::span<std::byte> piece, refill());
                m_input = ZSTD_inBuffer{piece.data(), piece.size(), 0};
                m_seen_input = m_seen_input || !piece.empty();
                continue;
            }
            // Frames follow one another until the input ends; it must end
            // between two of them, and after at least one.
            const bool drained = m_input.pos == m_input.size;
            if (drained && m_pending == 0 && m_seen_input) {
                finished();
                return 0;
            }
            m_pending = ZSTD_decompressStream(m_context, &output, &m_input);
            if (ZSTD_isError(m_pending) != 0) {
                return failed(std::string("zstd: ") + ZSTD_getErrorName(m_pending));
            }
            // With all input consumed only output libzstd still holds can come.
            if (drained && output.pos == 0) {
                return failed("unexpected end of zstd stream");
            }
        }
        return output.pos;
    }

private:
    ZSTD_DCtx* m_context = nullptr;
    ZSTD_inBuffer m_input{nullptr, 0, 0};
    // libzstd's hint: 0 once a frame is complete and fully flushed.
    std::size_t m_pending = 0;
    bool m_seen_input = false;
};

} // namespace

Result<std::unique_ptr<Decoder>> open_zstd(Fd input) {
    auto decoder = std::make_unique<ZstdDecoder>(std::move(input));
    TRY(decoder->initialise());
    return decoder;
}

} // namespace quarnel::archive
