/*
 * Lists and reads zip entries through libarchive's seekable zip reader over a file descriptor.
 * open rewinds the file, spots an archive made of its end record alone and otherwise opens
 * libarchive on the descriptor; next_entry then records each entry's path, kind, link name and
 * encryption flag in the shared State, which kind, link_target and read_data report for the
 * current entry.
 */
#include "archive/zip.hpp"

#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "archive/libarchive_entry.hpp"
#include "base/text.hpp"

namespace quarnel::archive {

namespace {

constexpr std::size_t k_block_size = 64 * 1024;

} // namespace

// Members are destroyed in reverse order, so the libarchive handle goes before the descriptor it
// reads from.
struct ZipReader::State {
    Fd file;
    std::unique_ptr<::archive, ArchiveReadFree> handle;
    std::string path;
    EntryKind kind = EntryKind::other;
    std::string link_target;
    bool encrypted = false;
    bool at_end = false;

    std::string error_text() const {
        const char* text = archive_error_string(handle.get());
        return text != nullptr ? text : "zip archive could not be read";
    }
};

ZipReader::ZipReader(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ZipReader::~ZipReader() = default;

Result<std::unique_ptr<ZipReader>> ZipReader::open(Fd file) {
    auto state = std::make_unique<State>();
    state->file = std::move(file);
    // The descriptor may arrive with its offset moved; libarchive is handed it at the first byte.
    if (::lseek(state->file.get(), 0, SEEK_SET) != 0) {
        return fail(os_error_text(errno));
    }
    state->handle.reset(archive_read_new());
    if (!state->handle) {
        return fail("cannot allocate memory");
    }
    // The seekable reader starts from the central directory at the end, as
    // zip tools do, instead of trusting the local headers in stream order.
    archive_read_support_format_zip_seekable(state->handle.get());
    // An archive without entries is its end record alone, which libarchive's
    // seekable reader does not recognise.
    std::array<char, 4> magic{};
    // A file shorter than four bytes, or one starting with anything else, goes on to libarchive; a
    // match ends the listing before it starts.
    if (::pread(state->file.get(), magic.data(), magic.size(), 0) == 4 &&
        std::string_view(magic.data(), magic.size()) == std::string_view("PK\x05\x06", 4)) {
        state->at_end = true;
        return std::unique_ptr<ZipReader>(new ZipReader(std::move(state)));
    }
    // Anything but ARCHIVE_OK, a warning included, fails the open; libarchive reads in blocks of
    // 64 KiB.
    if (archive_read_open_fd(state->handle.get(), state->file.get(), k_block_size) != ARCHIVE_OK) {
        return fail(state->error_text());
    }
    return std::unique_ptr<ZipReader>(new ZipReader(std::move(state)));
}

Result<std::optional<std::string>> ZipReader::next_entry() {
    State& s = *m_state;
    if (s.at_end) {
        return std::nullopt;
    }
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(s.handle.get(), &entry);
    if (rc == ARCHIVE_EOF) {
        s.at_end = true;
        return std::nullopt;
    }
    // A warning still yields the entry, as in the tar reader.
    if (rc < ARCHIVE_WARN) {
        return fail(s.error_text());
    }
    const char* path = path_of(entry);
    if (path == nullptr) {
        return fail("zip entry path should be valid");
    }
    // Kept so the encryption error can name the entry; the returned string is a copy of it.
    s.path = path;
    s.kind = entry_kind(entry);
    s.link_target = link_target_of(entry);
    s.encrypted = archive_entry_is_encrypted(entry) != 0;
    return s.path;
}

EntryKind ZipReader::kind() const { return m_state->kind; }

const std::string& ZipReader::link_target() const { return m_state->link_target; }

Result<std::size_t> ZipReader::read_data(std::span<std::byte> out) {
    State& s = *m_state;
    // The current entry's encryption flag is checked before libarchive is asked for data, so every
    // read of an encrypted entry fails with the same text.
    if (s.encrypted) {
        return fail(
            fmt::format("zip entry {} is encrypted, which quarnel cannot read", quarnel::quoted(s.path)));
    }
    const la_ssize_t count = archive_read_data(s.handle.get(), out.data(), out.size());
    if (count < 0) {
        return fail(s.error_text());
    }
    return static_cast<std::size_t>(count);
}

} // namespace quarnel::archive
