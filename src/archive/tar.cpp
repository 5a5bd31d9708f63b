#include "archive/tar.hpp"

#include "archive/libarchive_entry.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <vector>

namespace quarnel::archive {

namespace {

constexpr std::size_t k_read_buffer_size = 64 * 1024;

} // namespace

// Owned on the heap: libarchive's read callback keeps a pointer to it.
struct TarReader::State {
    std::unique_ptr<Decoder> decoder;
    std::vector<std::byte> buffer = std::vector<std::byte>(k_read_buffer_size);
    std::string decode_error; // the decoder's text wins over libarchive's wording
    std::uint64_t delivered = 0;
    bool at_end = false;
    EntryKind kind = EntryKind::other;
    std::string link_target;
    std::unique_ptr<::archive, ArchiveReadFree> handle; // last: freed before the decoder

    explicit State(std::unique_ptr<Decoder> chosen) : decoder(std::move(chosen)) {}

    std::string error_text() const {
        if (!decode_error.empty()) {
            return decode_error;
        }
        const char* text = archive_error_string(handle.get());
        return text != nullptr ? text : "tar archive could not be read";
    }
};

namespace {

la_ssize_t read_decoded(::archive* handle, void* context, const void** data) {
    auto* state = static_cast<TarReader::State*>(context);
    auto count = state->decoder->read(state->buffer);
    if (!count) {
        state->decode_error = count.error();
        archive_set_error(handle, EIO, "%s", state->decode_error.c_str());
        return ARCHIVE_FATAL;
    }
    *data = state->buffer.data();
    state->delivered += *count;
    return static_cast<la_ssize_t>(*count);
}

} // namespace

const char* path_of(archive_entry* entry) {
    const char* path = archive_entry_pathname(entry);
    return path != nullptr ? path : archive_entry_pathname_utf8(entry);
}

EntryKind entry_kind(archive_entry* entry) {
    // A hard link may carry a regular file's type: its link name decides.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_hardlink_utf8(entry) != nullptr) {
        return EntryKind::hardlink;
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return EntryKind::file;
    case AE_IFDIR:
        return EntryKind::directory;
    case AE_IFLNK:
        return EntryKind::symlink;
    default:
        return EntryKind::other;
    }
}

std::string link_target_of(archive_entry* entry) {
    for (const char* target : {archive_entry_hardlink(entry), archive_entry_hardlink_utf8(entry),
                               archive_entry_symlink(entry), archive_entry_symlink_utf8(entry)}) {
        if (target != nullptr) {
            return target;
        }
    }
    return {};
}

TarReader::TarReader(std::unique_ptr<State> state) : m_state(std::move(state)) {}
TarReader::TarReader(TarReader&&) noexcept = default;
TarReader& TarReader::operator=(TarReader&&) noexcept = default;
TarReader::~TarReader() = default;

Result<TarReader> TarReader::open(std::unique_ptr<Decoder> decoder) {
    auto state = std::make_unique<State>(std::move(decoder));
    state->handle.reset(archive_read_new());
    if (!state->handle) {
        return fail("cannot allocate memory");
    }
    // The tar format alone and no filters: the decoder has already undone the compression.
    archive_read_support_format_tar(state->handle.get());
    if (archive_read_open(state->handle.get(), state.get(), nullptr, read_decoded, nullptr) < ARCHIVE_WARN) {
        // An empty stream holds no entries; libarchive cannot recognise it as tar.
        if (state->decode_error.empty() && state->delivered == 0) {
            state->at_end = true;
            return TarReader(std::move(state));
        }
        return fail(state->error_text());
    }
    return TarReader(std::move(state));
}

Result<std::optional<std::string>> TarReader::next_entry() {
    State& s = *m_state;
    if (s.at_end) {
        return std::nullopt;
    }
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(s.handle.get(), &entry);
    if (rc == ARCHIVE_EOF) {
        s.at_end = true;
        // The end marker usually comes before the end of the compressed stream
        // (block padding); reading on to it is what checks the stream's trailer.
        for (;;) {
            auto count = s.decoder->read(s.buffer);
            if (!count) {
                return fail(count.error());
            }
            if (*count == 0) {
                return std::nullopt;
            }
        }
    }
    // A warning (an odd but readable header) still yields the entry.
    if (rc < ARCHIVE_WARN) {
        return fail(s.error_text());
    }
    const char* path = path_of(entry);
    if (path == nullptr) {
        return fail("tar entry path should be valid");
    }
    s.kind = entry_kind(entry);
    s.link_target = link_target_of(entry);
    return std::string(path);
}

EntryKind TarReader::kind() const { return m_state->kind; }

const std::string& TarReader::link_target() const { return m_state->link_target; }

Result<std::size_t> TarReader::read_data(std::span<std::byte> out) {
    State& s = *m_state;
    const la_ssize_t count = archive_read_data(s.handle.get(), out.data(), out.size());
    if (count < 0) {
        return fail(s.error_text());
    }
    return static_cast<std::size_t>(count);
}

} // namespace quarnel::archive
