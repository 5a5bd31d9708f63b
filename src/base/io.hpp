#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace quarnel {

// Writes every byte, retrying short writes and interrupted calls.
// Error: "{description} (os error {errno})".
Status write_all(int fd, std::span<const std::byte> bytes);
Status write_all(int fd, std::string_view bytes);

// One read(2) that is retried when a signal interrupts it: the count, or -1
// with errno set.
ssize_t read_some(int fd, std::span<std::byte> buffer);

// Reads fd to its end through `buffer`, handing each piece to `take`.
// Returns 0, or the errno of the read that failed (callers word it their way).
int read_to_end(int fd, std::span<std::byte> buffer,
                const std::function<void(std::span<const std::byte>)>& take);

} // namespace quarnel
