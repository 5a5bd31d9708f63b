#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"

namespace quarnel::archive {

// What an archive entry is.
enum class EntryKind { file, directory, symlink, hardlink, other };

// The entries of an archive, front to back, each with its data; the tar and
// the zip reader both give them, so installing members is written once.
class EntrySource {
public:
    virtual ~EntrySource() = default;

    // Moves to the next entry and returns its full path as stored (raw bytes);
    // nullopt at the end of the archive.
    virtual Result<std::optional<std::string>> next_entry() = 0;
    // The current entry's kind, and for a link the path it names as stored
    // (a symbolic link's target, or a hard link's archive path).
    virtual EntryKind kind() const = 0;
    virtual const std::string& link_target() const = 0;
    // Reads the current entry's data; 0 at its end.
    virtual Result<std::size_t> read_data(std::span<std::byte> out) = 0;
};

} // namespace quarnel::archive
