#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"

namespace quarnel {

using Digest = std::array<unsigned char, 32>;

// Incremental SHA-256 (OpenSSL EVP), for hashing data while it streams.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(std::span<const std::byte> data);
    void update(const void* data, std::size_t size);
    Digest finish();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// SHA-256 of a file that is being written, computed by a worker thread that
// reads the bytes back (from the page cache) behind the writer. The writing
// thread only reports how far it got, so hashing costs it neither time nor a
// copy, and memory stays at one read buffer. The worker touches nothing but
// the file (through pread) and its own Sha256, and it never receives signals.
class TrailingSha256 {
public:
    // fd must stay open and readable until finish() or destruction.
    explicit TrailingSha256(int fd);
    ~TrailingSha256();
    TrailingSha256(const TrailingSha256&) = delete;
    TrailingSha256& operator=(const TrailingSha256&) = delete;

    // Bytes [0, size) of the file are written.
    void written_up_to(std::uint64_t size);
    // Waits until bytes [0, size) are hashed; call it once. Error: a read failure's text.
    Result<Digest> finish(std::uint64_t size);
    // Forgets what was hashed, for a file that is emptied and written again
    // from its first byte (a download that starts over).
    void restart();

private:
    void start_worker();
    struct Shared;
    std::unique_ptr<Shared> m_shared;
};

// SHA-256 of a file's bytes, read through a 32 KiB buffer. Error: "{} (os error {})".
Result<Digest> calculate_checksum(const std::filesystem::path& path);

// 64 lowercase hexadecimal digits.
std::string to_hex(const Digest& digest);

// Compares checksum texts without regard to letter case.
bool checksum_equal(std::string_view a, std::string_view b);

} // namespace quarnel
