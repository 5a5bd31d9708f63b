/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, either inline with Sha256 or on a
 * worker thread with BackgroundSha256, and formats and compares them as hexadecimal text.
 * BackgroundSha256 copies fed bytes into four rotating blocks of one shared buffer, and hand_over
 * passes each full block to a worker that hashes blocks in the same rotating order into its own
 * Sha256. finish must follow the last update: it hands over any partial block, waits for the
 * worker to drain and exit, and only then reads the digest. calculate_checksum streams a file
 * through an inline Sha256.
 */
#include "utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <cctype>
#include <vector>

#include <openssl/evp.h>

#include "fd.hpp"

namespace quarnel::utils {

namespace {

// Size of each read() in calculate_checksum, so a file is never held whole in memory.
constexpr std::size_t k_read_buffer_size = 32 * 1024;

// Deleter that lets unique_ptr release the EVP context with EVP_MD_CTX_free.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

struct Sha256::Impl {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : m_impl(std::make_unique<Impl>()) {
    // A failed allocation of the context and a failed SHA-256 setup are both reported as
    // std::bad_alloc, so a constructed Sha256 holds a ready context.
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
    // Writes the 32-byte result into digest; the context is spent afterwards, so each Sha256
    // yields one digest.
    EVP_DigestFinal_ex(m_impl->context.get(), digest.data(), &length);
    return digest;
}

// Four blocks of 256 KiB: measured on a 1 GiB download, this lets hashing keep
// pace with the transfer while adding only 1 MiB to the peak memory.
struct BackgroundSha256::Shared {
    static constexpr std::size_t k_block_size = 256 * 1024;
    static constexpr std::size_t k_blocks = 4;

    // One contiguous buffer; block i starts at i * k_block_size, as block() computes.
    std::vector<std::byte> storage = std::vector<std::byte>(k_block_size * k_blocks);
    // Byte count of each handed-over block; only the last block, handed over by finish(), can be
    // shorter than k_block_size.
    std::array<std::size_t, k_blocks> sizes{};
    Sha256 hasher;

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t ready = 0; // blocks handed over and not yet hashed
    bool closing = false;

    std::size_t filling = 0; // the block update() writes into (feeding thread only)
    std::size_t filled = 0;  // bytes in it
    std::thread worker;

    std::byte* block(std::size_t index) { return storage.data() + index * k_block_size; }

    // next advances in the same modulo-k_blocks order as filling, so blocks are hashed in the
    // order they were fed. The loop returns only when nothing is ready and closing is set, so
    // every handed-over block is hashed before the thread ends.
    void run() {
        std::size_t next = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return ready > 0 || closing; });
            if (ready == 0) {
                return;
            }
            // Hashing runs with the mutex released so the feeding thread can fill other blocks
            // meanwhile; the block being hashed is not reused because ready still counts it.
            lock.unlock();
            hasher.update(block(next), sizes[next]);
            next = (next + 1) % k_blocks;
            lock.lock();
            // Decremented only after hashing, which is what frees the oldest block for hand_over
            // to reuse.
            --ready;
            changed.notify_all();
        }
    }

    // Hands the current block to the worker and waits until the next one is free.
    void hand_over() {
        std::unique_lock lock(mutex);
        // Stored under the lock, so the worker, which reads sizes only after seeing ready rise,
        // sees this value.
        sizes[filling] = filled;
        ++ready;
        changed.notify_all();
        filling = (filling + 1) % k_blocks;
        filled = 0;
        // Pending blocks are the ready ones just before filling, so the new filling block is still
        // pending only when all k_blocks are; with ready == 4 the feeder waits until the worker
        // finishes one.
        changed.wait(lock, [&] { return ready < k_blocks; });
    }

    void stop() {
        {
            // Setting closing under the lock keeps the worker from missing it between its check
            // and its wait; join then returns once the remaining blocks are hashed.
            std::lock_guard lock(mutex);
            closing = true;
        }
        changed.notify_all();
        if (worker.joinable()) {
            worker.join();
        }
    }
};

BackgroundSha256::BackgroundSha256() : m_shared(std::make_unique<Shared>()) {
    // The worker inherits this mask: signals stay with the threads that handle them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        // The worker keeps a raw pointer to Shared; it stays valid because the class can be
        // neither copied nor moved and the destructor joins the worker before m_shared frees it.
        m_shared->worker = std::thread([shared = m_shared.get()] { shared->run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

BackgroundSha256::~BackgroundSha256() {
    if (m_shared) {
        // Harmless after finish(), which already joined the worker: the thread is then no longer
        // joinable.
        m_shared->stop();
    }
}

void BackgroundSha256::update(const void* data, std::size_t size) {
    Shared& s = *m_shared;
    const auto* bytes = static_cast<const std::byte*>(data);
    while (size > 0) {
        // Copies what fits in the current block: with 200 KiB already filled, a 100 KiB update
        // puts 56 KiB here, hands the block over, then puts 44 KiB into the next one.
        const std::size_t count = std::min(size, Shared::k_block_size - s.filled);
        std::memcpy(s.block(s.filling) + s.filled, bytes, count);
        s.filled += count;
        bytes += count;
        size -= count;
        // A full block is handed over at once, so filled stays below k_block_size between calls.
        if (s.filled == Shared::k_block_size) {
            s.hand_over();
        }
    }
}

Digest BackgroundSha256::finish() {
    Shared& s = *m_shared;
    // Only a non-empty partial block is handed over; with no input at all no block is hashed and
    // the result is the digest of empty data.
    if (s.filled > 0) {
        s.hand_over();
    }
    // The worker must have joined before the shared hasher is read, or it could still be updating
    // it.
    s.stop();
    return s.hasher.finish();
}

Result<Digest> calculate_checksum(const std::filesystem::path& path) {
    // Fd closes the descriptor on every return path; O_CLOEXEC keeps it from leaking into executed
    // programs.
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return fail(os_error_text(errno));
    }
    Sha256 hasher;
    std::vector<std::byte> buffer(k_read_buffer_size);
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        // Zero bytes means end of file; an empty file gives the digest of empty data.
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
        // High nibble first: the byte 0xA7 becomes "a7".
        text += k_digits[byte >> 4];
        text += k_digits[byte & 0x0F];
    }
    return text;
}

bool checksum_equal(std::string_view a, std::string_view b) {
    // Different lengths never match; otherwise each byte is lowered with std::tolower and
    // compared, so "AB12" equals "ab12".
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
