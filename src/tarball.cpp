/*
 * Splits tar entry paths into components, compares and strips them, and reads tar entries.
 * TarReader runs libarchive's tar reader over a decode::Decoder. libarchive pulls bytes through
 * read_decoded, which fills the heap-held State's buffer from the decoder. Callers open a reader,
 * call next_entry until it returns nullopt, and use read_data for the current entry between calls.
 * At the archive's end marker, next_entry drains the decoder so that the compressed stream's
 * trailer is checked too.
 */
#include "tarball.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

namespace quarnel::tarball {

namespace {

constexpr std::size_t k_read_buffer_size = 64 * 1024;

struct ArchiveReadFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};

std::string_view component_text(const PathComponent& component) {
    switch (component.kind) {
    case PathComponent::Kind::root:
        return "/";
    case PathComponent::Kind::current:
        return ".";
    case PathComponent::Kind::parent:
        return "..";
    case PathComponent::Kind::normal:
        break;
    }
    return component.name;
}

} // namespace

// For example, "./a//b/../c" gives current, a, b, parent, c: empty parts and inner "." parts are
// dropped, and ".." is kept. The loop runs while start <= size so that the last part is read. An
// empty path gives no components.
std::vector<PathComponent> path_components(std::string_view path) {
    std::vector<PathComponent> components;
    if (path.starts_with('/')) {
        components.push_back({PathComponent::Kind::root, {}});
    } else if (path == "." || path.starts_with("./")) {
        components.push_back({PathComponent::Kind::current, {}});
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            components.push_back({PathComponent::Kind::parent, {}});
        } else if (!part.empty() && part != ".") {
            components.push_back({PathComponent::Kind::normal, std::string(part)});
        }
        start = end + 1;
    }
    return components;
}

// For example, root, a, b gives "/a/b": no separator follows the root.
std::string path_from_components(std::span<const PathComponent> components) {
    std::string path;
    bool separate = false;
    for (const PathComponent& component : components) {
        if (component.kind == PathComponent::Kind::root) {
            // Only ever the first component.
            path.push_back('/');
            separate = false;
            continue;
        }
        if (separate) {
            path += '/';
        }
        path += component_text(component);
        separate = true;
    }
    return path;
}

// The leading current or root component counts toward count. "./pkg/bin" stripped by 1 gives
// "pkg/bin", and "pkg/bin/tool" gives "bin/tool". When count is at least the number of components,
// the result is empty.
std::string strip_components_from(std::string_view path, unsigned count) {
    const std::vector<PathComponent> components = path_components(path);
    if (components.size() <= count) {
        return {};
    }
    return path_from_components(std::span(components).subspan(count));
}

// Compares by components, so "a//b/" equals "a/b", but "./a" differs from "a" because of its
// current component.
bool paths_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// Owned on the heap: libarchive's read callback keeps a pointer to it.
struct TarReader::State {
    decode::Decoder decoder;
    std::vector<std::byte> buffer = std::vector<std::byte>(k_read_buffer_size);
    std::string decode_error; // the decoder's text wins over libarchive's wording
    // Bytes handed to libarchive so far. open uses this to tell an empty stream from a malformed
    // one.
    std::uint64_t delivered = 0;
    bool at_end = false;
    std::unique_ptr<archive, ArchiveReadFree> handle; // last: freed before the decoder

    explicit State(decode::Decoder chosen) : decoder(std::move(chosen)) {}

    std::string error_text() const {
        if (!decode_error.empty()) {
            return decode_error;
        }
        const char* text = archive_error_string(handle.get());
        return text != nullptr ? text : "tar archive could not be read";
    }
};

namespace {

// libarchive's read callback. A decoder failure is stored in decode_error and set on the handle,
// so error_text reports the decoder's wording.
la_ssize_t read_decoded(archive* handle, void* context, const void** data) {
    auto* state = static_cast<TarReader::State*>(context);
    auto count = decode::read(state->decoder, state->buffer);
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

TarReader::TarReader(std::unique_ptr<State> state) : m_state(std::move(state)) {}
TarReader::TarReader(TarReader&&) noexcept = default;
TarReader& TarReader::operator=(TarReader&&) noexcept = default;
TarReader::~TarReader() = default;

Result<TarReader> TarReader::open(decode::Decoder decoder) {
    auto state = std::make_unique<State>(std::move(decoder));
    state->handle.reset(archive_read_new());
    if (!state->handle) {
        return fail("cannot allocate memory");
    }
    // The tar format alone and no filters: the decoder has already undone the compression.
    archive_read_support_format_tar(state->handle.get());
    // A result below ARCHIVE_WARN means the stream could not be opened as tar.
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
            // A read error here, for example a bad trailer, fails the call even though all entries
            // were read.
            auto count = decode::read(s.decoder, s.buffer);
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
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) {
        // Only the UTF-8 form exists when the locale's charset cannot hold the name.
        path = archive_entry_pathname_utf8(entry);
    }
    if (path == nullptr) {
        return fail("tar entry path should be valid");
    }
    return std::string(path);
}

// Reads the current entry's data. A count of 0 means the entry is exhausted, and a negative one is
// reported through error_text.
Result<std::size_t> TarReader::read_data(std::span<std::byte> out) {
    State& s = *m_state;
    const la_ssize_t count = archive_read_data(s.handle.get(), out.data(), out.size());
    if (count < 0) {
        return fail(s.error_text());
    }
    return static_cast<std::size_t>(count);
}

} // namespace quarnel::tarball
