#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace quarnel::install {

// One warn record for each of the set-user-ID, set-group-ID and
// world-writable bits in perms, about to be given to destination.
void warn_risky_perms(const std::filesystem::path& destination, std::uint32_t perms);

// A file left in place as current still gets the bits its definition asks
// for: when the regular file at destination has other permission bits, they
// are set again with an info record (a dry run only says so). Links and
// missing files are left alone. Error: the system's text with the path.
Status keep_perms_true(const std::filesystem::path& destination, std::uint32_t perms, bool dry_run);

} // namespace quarnel::install
