#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decode.hpp"
#include "error.hpp"

namespace quarnel::tarball {

// One component of an entry path, split at "/".
struct PathComponent {
    enum class Kind { root, current, parent, normal };
    Kind kind = Kind::normal;
    std::string name; // only for normal components

    bool operator==(const PathComponent&) const = default;
};

// The components of a path: a leading "/" gives a root component, a leading
// "." (of a relative path) a current-folder one; empty parts and any other "."
// are dropped; ".." is a parent component.
std::vector<PathComponent> path_components(std::string_view path);

// Joins components with "/", the root giving the leading "/"; none give "".
std::string path_from_components(std::span<const PathComponent> components);

// The path without its first `count` components, rebuilt; "" when it has no more.
std::string strip_components_from(std::string_view path, unsigned count);

// Whether two paths have the same components ("bin//tool" equals "bin/tool",
// "./tool" does not equal "tool").
bool paths_equal(std::string_view a, std::string_view b);

// Reads the entries of an uncompressed tar stream (ustar, GNU and pax forms)
// coming out of a decoder, front to back, in bounded pieces. GNU long-name
// and pax records are folded into the entry they describe. Nothing is ever
// unpacked to disk here.
class TarReader {
public:
    // Starts reading. Errors: the decoder's text, or the reader's for data that
    // is not a tar archive.
    static Result<TarReader> open(decode::Decoder decoder);

    TarReader(TarReader&&) noexcept;
    TarReader& operator=(TarReader&&) noexcept;
    ~TarReader();

    // Moves to the next entry, passing over the unread data of the current one,
    // and returns its full path as stored (raw bytes); nullopt at the end of the
    // archive (end marker, or end of the stream at a block boundary), once the
    // compressed stream has been read to its end and its trailer checked.
    // Errors: the decoder's text, or the reader's for a damaged or truncated header.
    Result<std::optional<std::string>> next_entry();

    // Reads the current entry's data; 0 at its end. Folders and links have none.
    // Errors: the decoder's text, or the reader's for a truncated entry.
    Result<std::size_t> read_data(std::span<std::byte> out);

    struct State;

private:
    explicit TarReader(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace quarnel::tarball
