/*
 * Feeds bytes to the archive decoders through real files. open_bytes writes the bytes and reopens
 * them read-only, compress produces the encoded form, and decoder_over joins the two and unwraps
 * make_decoder's result.
 */
#include "support/decoder_input.hpp"

#include <fcntl.h>

#include <stdexcept>

#include "support/archive_builder.hpp"

namespace quarnel::test {

Fd open_bytes(const TempDir& dir, const std::string& bytes) {
    // The static counter gives each call a new file name, so earlier descriptors keep their own
    // files.
    static int counter = 0;
    const auto path = dir / ("input-" + std::to_string(counter++));
    write_file(path, bytes);
    return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::string compress(archive::Compression compression, std::string_view data) {
    switch (compression) {
    case archive::Compression::none:
        return std::string(data);
    case archive::Compression::gzip:
        return gzip_compress(data);
    case archive::Compression::xz:
        return xz_compress(data);
    case archive::Compression::bzip2:
        return bzip2_compress(data);
    case archive::Compression::zstd:
        return zstd_compress(data);
    }
    // Reached only for a value outside the enumerators; the result is empty.
    return {};
}

std::unique_ptr<archive::Decoder> decoder_over(const TempDir& dir, const std::string& compressed,
                                               archive::Compression compression) {
    auto decoder = archive::make_decoder(compression, open_bytes(dir, compressed));
    // On failure the error text becomes the exception message; on success the decoder is moved out
    // of the result.
    if (!decoder) {
        throw std::runtime_error(decoder.error());
    }
    return std::move(*decoder);
}

} // namespace quarnel::test
