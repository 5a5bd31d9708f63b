#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarnel::test {

// Deterministic bytes that vary along the data, so a chunk lost, repeated or
// reordered changes the digest.
std::string pattern_bytes(std::size_t size);

// SHA-256 of bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The permission bits of a file (following links), or 0 when it cannot be read.
mode_t mode_of(const std::filesystem::path& path);

// What the calling code writes to standard error while `work` runs.
template <class Work>
std::string stderr_during(Work&& work) {
    std::FILE* sink = std::tmpfile();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(sink), STDERR_FILENO);
    work();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    std::rewind(sink);
    for (int c = std::fgetc(sink); c != EOF; c = std::fgetc(sink)) {
        text += static_cast<char>(c);
    }
    std::fclose(sink);
    return text;
}

} // namespace quarnel::test
