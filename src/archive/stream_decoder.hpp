#pragma once

// What every decoder shares; seen only by the decoders and their table.

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "archive/decoder.hpp"

namespace quarnel::archive {

// The part of a decoder that is the same for every format: the compressed
// input behind a bounded buffer, and the outcome that makes a failure final.
// A format implements decode(), which sees neither a finished nor a failed stream.
class StreamDecoder : public Decoder {
public:
    explicit StreamDecoder(Fd input);
    // The libraries keep pointers into the decoder: it never moves or copies.
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    Result<std::size_t> read(std::span<std::byte> out) final;
    // Bytes that come before the rest of the input.
    void prepend(std::vector<std::byte> prefix) { m_prefix = std::move(prefix); }

protected:
    virtual Result<std::size_t> decode(std::span<std::byte> out) = 0;

    // The next piece of compressed input, empty at the end of the file. A read
    // error is the stream's final outcome.
    Result<std::span<std::byte>> refill();
    bool input_ended() const { return m_eof; }
    // Reads input straight into out, for a format that stores its data as it is.
    Result<std::size_t> read_input(std::span<std::byte> out);

    // Marks the stream as ended cleanly: later reads return 0.
    void finished() { m_finished = true; }
    // Makes `text` the final outcome and returns it as the error.
    std::unexpected<std::string> failed(std::string text);

private:
    Fd m_fd;
    std::vector<std::byte> m_buffer;
    std::vector<std::byte> m_prefix;
    bool m_eof = false;
    bool m_finished = false;
    std::string m_error;
};

// The libraries count in unsigned int.
inline unsigned int clamp_to_uint(std::size_t size) {
    return static_cast<unsigned int>(std::min<std::size_t>(size, UINT_MAX));
}

// The formats, one file each; the table in decoder.cpp names them.
Result<std::unique_ptr<Decoder>> open_gzip(Fd input);
Result<std::unique_ptr<Decoder>> open_xz(Fd input);
Result<std::unique_ptr<Decoder>> open_bzip2(Fd input);
Result<std::unique_ptr<Decoder>> open_zstd(Fd input);

} // namespace quarnel::archive
