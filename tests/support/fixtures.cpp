/*
 * Small test helpers: deterministic pattern bytes, SHA-256 in hex and a file's permission bits.
 */
#include "support/fixtures.hpp"

#include <sys/stat.h>

#include "base/sha256.hpp"

namespace quarnel::test {

std::string pattern_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Byte i is (i * 131 + i / 97) mod 256. For example, i = 1 gives 131, i = 2 gives 6, and i
        // = 97 gives 12708 mod 256 = 164.
        bytes[i] = static_cast<char>((i * 131 + i / 97) & 0xFF);
    }
    return bytes;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes.data(), bytes.size());
    return to_hex(hasher.finish());
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    // The mask keeps the setuid, setgid and sticky bits along with rwx. A failed stat returns 0,
    // the same value as a file with no permissions.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace quarnel::test
