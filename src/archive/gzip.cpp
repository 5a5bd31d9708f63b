/*
 * Decodes gzip through zlib behind the StreamDecoder interface, reading the input as a series of
 * gzip members. Each decode call fills the caller's buffer. When a member ends, the decoder either
 * resets zlib for the next member or, once a zero byte follows, consumes zero padding to the end.
 * The gz_header that zlib fills shows whether a failure came before or after the header, which
 * picks the error message.
 */
#include <zlib.h>

#include "archive/stream_decoder.hpp"

namespace quarnel::archive {

namespace {

class GzipDecoder final : public StreamDecoder {
public:
    explicit GzipDecoder(Fd input) : StreamDecoder(std::move(input)) {}
    ~GzipDecoder() override {
        if (m_initialised) {
            inflateEnd(&m_stream);
        }
    }

    // zlib keeps a pointer back to the z_stream, so the decoder never moves once this ran.
    Status initialise() {
        // 16 + MAX_WBITS: a gzip wrapper only, with header and trailer checked.
        if (inflateInit2(&m_stream, 16 + MAX_WBITS) != Z_OK) {
            return fail("cannot initialise gzip decoder");
        }
        // Set before inflateGetHeader, so the destructor ends the stream even when that second
        // call fails.
        m_initialised = true;
        // Registers m_header, so zlib sets its done field once the header has been read.
        if (inflateGetHeader(&m_stream, &m_header) != Z_OK) {
            return fail("cannot initialise gzip decoder");
        }
        return {};
    }

protected:
    Result<std::size_t> decode(std::span<std::byte> out) override {
        z_stream& z = m_stream;
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = clamp_to_uint(out.size());
        const unsigned int room = z.avail_out;
        // Runs until some output is written, the input ends after a member, or an error occurs; a
        // call that produces 50 bytes returns 50.
        while (z.avail_out == room) {
            if (z.avail_in == 0 && !input_ended()) {
                TRY_ASSIGN(const std::span<std::byte> piece, refill());
                z.next_in = reinterpret_cast<Bytef*>(piece.data());
                z.avail_in = static_cast<uInt>(piece.size());
            }
            if (m_member_ended) {
                // After a member comes another one, or zero bytes up to the end
                // (the padding that gzip itself passes over).
                if (z.avail_in == 0) {
                    if (input_ended()) {
                        finished();
                        break;
                    }
                    continue;
                }
                // Once padding has started it stays on, so zeros running to the end finish
                // cleanly, while zeros followed by any non-zero byte are trailing garbage rather
                // than a new member.
                if (m_padding || *z.next_in == 0) {
                    m_padding = true;
                    while (z.avail_in > 0 && *z.next_in == 0) {
                        ++z.next_in;
                        --z.avail_in;
                    }
                    if (z.avail_in > 0) {
                        return failed("trailing garbage after gzip stream");
                    }
                    continue;
                }
                // inflateReset drops the registered header, so it is cleared and registered again
                // for the next member.
                m_header = {};
                if (inflateReset(&z) != Z_OK || inflateGetHeader(&z, &m_header) != Z_OK) {
                    return failed("cannot initialise gzip decoder");
                }
                m_member_ended = false;
            }
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                m_member_ended = true;
                continue;
            }
            if (rc == Z_OK) {
                continue;
            }
            // Z_BUF_ERROR only means no progress in this call; it is an error only when the input
            // is used up and can't grow.
            if (rc == Z_BUF_ERROR && !(z.avail_in == 0 && input_ended())) {
                continue;
            }
            if (rc == Z_BUF_ERROR) {
                // Truncated input: past the header it ended inside the member, and before that,
                // inside the header.
                return failed(m_header.done == 1 ? "unexpected end of gzip stream" : "invalid gzip header");
            }
            if (rc == Z_MEM_ERROR) {
                return failed("cannot allocate memory");
            }
            // Any other failure before the header is complete is reported as a bad header.
            if (m_header.done != 1) {
                return failed("invalid gzip header");
            }
            const std::string_view message = z.msg != nullptr ? z.msg : "";
            // These are zlib's trailer-check messages; they separate a checksum failure from
            // corrupt compressed data.
            if (message == "incorrect data check" || message == "incorrect length check") {
                return failed("corrupt gzip stream does not have a matching checksum");
            }
            return failed("corrupt deflate stream");
        }
        return room - z.avail_out;
    }

private:
    z_stream m_stream{};
    gz_header m_header{}; // filled by zlib; done turns 1 once the header is complete
    bool m_initialised = false;
    bool m_member_ended = false;
    bool m_padding = false;
};

} // namespace

Result<std::unique_ptr<Decoder>> open_gzip(Fd input) {
    // Built on the heap before initialise, so the z_stream stays where zlib saw it.
    auto decoder = std::make_unique<GzipDecoder>(std::move(input));
    TRY(decoder->initialise());
    return decoder;
}

} // namespace quarnel::archive
