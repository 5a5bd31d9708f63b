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

// SHA-256 of a file's bytes, read through a 32 KiB buffer. Error: "{} (os error {})".
Result<Digest> calculate_checksum(const std::filesystem::path& path);

// 64 lowercase hexadecimal digits.
std::string to_hex(const Digest& digest);

// Compares checksum texts without regard to letter case.
bool checksum_equal(std::string_view a, std::string_view b);

} // namespace quarnel::utils
