/*
 * Wraps read(2) and write(2) with retries on EINTR: write_all loops until every byte is out,
 * read_some repeats one read, and read_to_end drives read_some to end of file or error.
 */
#include "base/io.hpp"

#include <unistd.h>

#include <cerrno>

namespace quarnel {

Status write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        // A short write advances the span by the count written, and the loop resends the rest.
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return {};
}

Status write_all(int fd, std::string_view bytes) { return write_all(fd, std::as_bytes(std::span(bytes))); }

ssize_t read_some(int fd, std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count >= 0 || errno != EINTR) {
            return count;
        }
    }
}

int read_to_end(int fd, std::span<std::byte> buffer,
                const std::function<void(std::span<const std::byte>)>& take) {
    for (;;) {
        const ssize_t count = read_some(fd, buffer);
        if (count < 0) {
            // errno is still the failed read's, as read_some returns straight after it.
            return errno;
        }
        if (count == 0) {
            return 0;
        }
        take(buffer.first(static_cast<std::size_t>(count)));
    }
}

} // namespace quarnel
