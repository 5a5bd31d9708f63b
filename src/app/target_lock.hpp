#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace quarnel::app {

// Takes the exclusive lock of a target directory: flock on
// "<state folder>/lock-<device>-<inode>" (hexadecimal, from the directory as
// stat sees it, so that every spelling of it shares one lock), never in the
// target directory and never in the archive cache. When another run holds it,
// says so once at info and waits. The lock is held while the returned
// descriptor is open, and dies with the process.
// Errors: the state folder's, "{os error} at path {path}" for the directory
// or the lock file.
Result<Fd> lock_target_dir(const std::filesystem::path& target_dir);

// Removes from one folder the temporary files an earlier run left behind
// (killed before it could remove them): exactly the names TempFile makes,
// regular files only (never a link), owned by this user. Each removal is an
// info record; a folder that cannot be read or a file that cannot be removed
// is a warn record, never a stop. Only for a run that holds the lock.
void remove_leftovers(const std::filesystem::path& folder);

} // namespace quarnel::app
