/*
 * Chooses and builds the decoder for a compression and holds the input handling shared by every
 * format. k_formats ties each Compression to its file name extensions and its open function.
 * make_decoder looks the compression up, opens that format's decoder and hands it the bytes
 * already read for detection. StreamDecoder does the rest: read keeps a failure sticky and stops
 * after the end, while refill and read_input feed the formats, serving those prefix bytes before
 * the file.
 */
#include "archive/decoder.hpp"

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "archive/stream_decoder.hpp"
#include "base/io.hpp"

namespace quarnel::archive {

namespace {

// Size of the one input buffer each decoder allocates for refill.
constexpr std::size_t k_input_buffer_size = 64 * 1024;

// The plain form: the file's bytes pass through unchanged.
class PlainDecoder final : public StreamDecoder {
public:
    explicit PlainDecoder(Fd input) : StreamDecoder(std::move(input)) {}

protected:
    // Copies input straight into out; the first 0-byte read marks the end, after which read
    // returns 0 without touching the file.
    Result<std::size_t> decode(std::span<std::byte> out) override {
        TRY_ASSIGN(const std::size_t count, read_input(out));
        if (count == 0) {
            finished();
        }
        return count;
    }
};

Result<std::unique_ptr<Decoder>> open_plain(Fd input) {
    return std::make_unique<PlainDecoder>(std::move(input));
}

struct Format {
    Compression compression;
    std::array<std::string_view, 3> extensions; // empty ones unused
    // Builds this format's decoder over the given input.
    Result<std::unique_ptr<Decoder>> (*open)(Fd input);
};

// Every format the archive installer reads; a new one is a file and a line here.
constexpr std::array k_formats = {
    Format{Compression::none, {"tar"}, open_plain},
    Format{Compression::gzip, {"gz", "tgz"}, open_gzip},
    Format{Compression::xz, {"xz", "txz"}, open_xz},
    Format{Compression::bzip2, {"bz2", "tbz", "tbz2"}, open_bzip2},
    Format{Compression::zstd, {"zst", "tzst"}, open_zstd},
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // tolower is given each char as unsigned char, so "TGZ" matches "tgz" and bytes above 0x7f are
    // not passed as negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::optional<std::string_view> file_name_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // A dot at 0 starts a hidden file's name: ".tar" gives none, "a.tar.gz" gives "gz", and
    // "name." gives an empty extension that matches no format.
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

std::optional<Compression> compression_for_extension(std::string_view extension) {
    for (const Format& format : k_formats) {
        for (const std::string_view known : format.extensions) {
            // Unused slots of the three-entry array are empty and skipped, so an empty extension
            // never matches.
            if (!known.empty() && equal_ignoring_case(known, extension)) {
                return format.compression;
            }
        }
    }
    return std::nullopt;
}

Result<std::unique_ptr<Decoder>> make_decoder(Compression compression, Fd input,
                                              std::vector<std::byte> prefix) {
    for (const Format& format : k_formats) {
        if (format.compression == compression) {
            TRY_ASSIGN(auto decoder, format.open(std::move(input)));
            // Every format is a StreamDecoder, and none reads before its first decode.
            static_cast<StreamDecoder&>(*decoder).prepend(std::move(prefix));
            return decoder;
        }
    }
    // Reached only for a value outside the enumerators, since the table has a row for each of the
    // five.
    return fail("unknown compression");
}

StreamDecoder::StreamDecoder(Fd input) : m_fd(std::move(input)), m_buffer(k_input_buffer_size) {}

Result<std::size_t> StreamDecoder::read(std::span<std::byte> out) {
    // Once a decode has failed, every call returns the same message; the message is stored only
    // through failed.
    if (!m_error.empty()) {
        return fail(m_error);
    }
    // An empty out also returns 0, the same value that marks the end of the stream.
    if (m_finished || out.empty()) {
        return 0;
    }
    return decode(out);
}

Result<std::span<std::byte>> StreamDecoder::refill() {
    if (!m_prefix.empty()) {
        // Prefix bytes are served first, at most one buffer at a time; m_eof is set only when the
        // file itself is read.
        const std::size_t count = std::min(m_prefix.size(), m_buffer.size());
        std::copy_n(m_prefix.begin(), count, m_buffer.begin());
        m_prefix.erase(m_prefix.begin(), m_prefix.begin() + static_cast<std::ptrdiff_t>(count));
        return std::span(m_buffer).first(count);
    }
    const ssize_t count = read_some(m_fd.get(), m_buffer);
    if (count < 0) {
        return failed(os_error_text(errno));
    }
    // A 0-byte read from the file records its end.
    m_eof = count == 0;
    return std::span(m_buffer).first(static_cast<std::size_t>(count));
}

Result<std::size_t> StreamDecoder::read_input(std::span<std::byte> out) {
    if (!m_prefix.empty()) {
        // Like refill, but straight into the caller's span, which the plain format uses to skip
        // the buffer.
        const std::size_t count = std::min(m_prefix.size(), out.size());
        std::copy_n(m_prefix.begin(), count, out.begin());
        m_prefix.erase(m_prefix.begin(), m_prefix.begin() + static_cast<std::ptrdiff_t>(count));
        return count;
    }
    const ssize_t count = read_some(m_fd.get(), out);
    if (count < 0) {
        return failed(os_error_text(errno));
    }
    m_eof = count == 0;
    return static_cast<std::size_t>(count);
}

std::unexpected<std::string> StreamDecoder::failed(std::string text) {
    m_error = std::move(text);
    return fail(m_error);
}

} // namespace quarnel::archive
