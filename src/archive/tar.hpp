#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archive/decoder.hpp"
#include "archive/entry_source.hpp"
#include "base/error.hpp"

namespace quarnel::archive {

// Reads the entries of an uncompressed tar stream (ustar, GNU and pax forms)
// coming out of a decoder, front to back, in bounded pieces. GNU long-name
// and pax records are folded into the entry they describe. Nothing is ever
// unpacked to disk here.
class TarReader final : public EntrySource {
public:
    // Starts reading. Errors: the decoder's text, or the reader's for data that
    // is not a tar archive.
    static Result<TarReader> open(std::unique_ptr<Decoder> decoder);

    TarReader(TarReader&&) noexcept;
    TarReader& operator=(TarReader&&) noexcept;
    ~TarReader() override;

    // Moves to the next entry, passing over the unread data of the current one,
    // and returns its full path as stored (raw bytes); nullopt at the end of the
    // archive (end marker, or end of the stream at a block boundary), once the
    // compressed stream has been read to its end and its trailer checked.
    // Errors: the decoder's text, or the reader's for a damaged or truncated header.
    Result<std::optional<std::string>> next_entry() override;
    EntryKind kind() const override;
    const std::string& link_target() const override;

    // Reads the current entry's data; 0 at its end. Folders and links have none.
    // Errors: the decoder's text, or the reader's for a truncated entry.
    Result<std::size_t> read_data(std::span<std::byte> out) override;

    struct State;

private:
    explicit TarReader(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace quarnel::archive
