#pragma once

#include <string_view>

namespace quarnel {

// The target this program was built for, in the form "x86_64-unknown-linux-gnu".
// One constant serves as the `triplet` machine variable, the default checksum key
// and the first key tried in `source_urls`.
inline constexpr std::string_view k_build_triple =
#if defined(__APPLE__) && defined(__aarch64__)
    "aarch64-apple-darwin"
#elif defined(__APPLE__) && defined(__x86_64__)
    "x86_64-apple-darwin"
#elif defined(__linux__) && defined(__x86_64__) && defined(__GLIBC__)
    "x86_64-unknown-linux-gnu"
#elif defined(__linux__) && defined(__x86_64__)
    "x86_64-unknown-linux-musl"
#elif defined(__linux__) && defined(__aarch64__) && defined(__GLIBC__)
    "aarch64-unknown-linux-gnu"
#elif defined(__linux__) && defined(__aarch64__)
    "aarch64-unknown-linux-musl"
#else
#error "unsupported build target"
#endif
    ;

} // namespace quarnel
