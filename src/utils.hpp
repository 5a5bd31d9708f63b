#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "error.hpp"

namespace quarnel::utils {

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

// SHA-256 of a stream, computed on a worker thread so that hashing overlaps
// the network and disk work of the thread that feeds it. update() copies the
// data into a few fixed blocks (memory stays bounded) and waits only when all
// of them are still being hashed. The worker touches nothing but its blocks
// and its own Sha256, and it never receives signals.
class BackgroundSha256 {
public:
    BackgroundSha256();
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    void update(const void* data, std::size_t size);
    // Hashes what is left and returns the digest; call it once.
    Digest finish();

private:
    struct Shared;
    std::unique_ptr<Shared> m_shared;
};

// SHA-256 of a file's bytes, read through a 32 KiB buffer. Error: "{} (os error {})".
Result<Digest> calculate_checksum(const std::filesystem::path& path);

// 64 lowercase hexadecimal digits.
std::string to_hex(const Digest& digest);

// Compares checksum texts without regard to letter case.
bool checksum_equal(std::string_view a, std::string_view b);

} // namespace quarnel::utils
