#pragma once

#include <memory>

#include "archive/entry_source.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace quarnel::archive {

// Reads the entries of a zip archive from a seekable file with libarchive's
// seekable zip reader: the central directory is the authority on what the
// archive holds (stored, deflate and what else libarchive decodes; zip64;
// entries with data descriptors). Nothing is ever unpacked to disk here.
class ZipReader final : public EntrySource {
public:
    // Starts reading from the file's first byte. Errors: libarchive's text.
    static Result<std::unique_ptr<ZipReader>> open(Fd file);
    ~ZipReader() override;
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    Result<std::optional<std::string>> next_entry() override;
    EntryKind kind() const override;
    const std::string& link_target() const override;
    // Errors: libarchive's text; for an encrypted entry
    // "zip entry {quoted path} is encrypted, which quarnel cannot read".
    Result<std::size_t> read_data(std::span<std::byte> out) override;

    struct State;

private:
    explicit ZipReader(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace quarnel::archive
