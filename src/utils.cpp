#include "utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <vector>

#include <openssl/evp.h>

#include "fd.hpp"

namespace quarnel::utils {

namespace {

constexpr std::size_t k_read_buffer_size = 32 * 1024;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

struct Sha256::Impl {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : m_impl(std::make_unique<Impl>()) {
    if (!m_impl->context || EVP_DigestInit_ex(m_impl->context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(m_impl->context.get(), data, size);
}

void Sha256::update(std::span<const std::byte> data) { update(data.data(), data.size()); }

Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_impl->context.get(), digest.data(), &length);
    return digest;
}

Result<Digest> calculate_checksum(const std::filesystem::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return fail(os_error_text(errno));
    }
    Sha256 hasher;
    std::vector<std::byte> buffer(k_read_buffer_size);
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        if (count == 0) {
            break;
        }
        hasher.update(buffer.data(), static_cast<std::size_t>(count));
    }
    return hasher.finish();
}

std::string to_hex(const Digest& digest) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const unsigned char byte : digest) {
        text += k_digits[byte >> 4];
        text += k_digits[byte & 0x0F];
    }
    return text;
}

bool checksum_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace quarnel::utils
