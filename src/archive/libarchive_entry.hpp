#pragma once

// What the tar and zip readers share about libarchive's entries; seen only by them.

#include <string>

#include "archive/entry_source.hpp"

#include <archive.h>

#include <memory>

struct archive_entry;

namespace quarnel::archive {

struct ArchiveReadFree {
    void operator()(::archive* handle) const { archive_read_free(handle); }
};
using ArchiveReadHandle = std::unique_ptr<::archive, ArchiveReadFree>;

EntryKind entry_kind(archive_entry* entry);
// The link name of a hard or symbolic link, "" for other entries.
std::string link_target_of(archive_entry* entry);
// The entry's path as stored; only the UTF-8 form exists when the locale's
// charset cannot hold the name. Null when the entry has none.
const char* path_of(archive_entry* entry);

} // namespace quarnel::archive
