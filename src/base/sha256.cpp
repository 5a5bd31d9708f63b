/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. Sha256 hashes data fed to it piece by
 * piece, calculate_checksum hashes a whole file, and TrailingSha256 hashes a file while it is
 * still being written. In TrailingSha256 the writer reports progress through written_up_to, a
 * worker thread preads and hashes the bytes up to that mark, and finish waits until the worker
 * reaches the final size or records an error. The shared mutex guards the counters, the closing
 * flag and the error, while reads and hashing run with it released.
 */
#include "base/sha256.hpp"

#include "base/text.hpp"

#include "base/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "base/fd.hpp"

namespace quarnel {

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
    // A failed allocation or digest set-up is reported as std::bad_alloc, so a constructed Sha256
    // holds an initialised context.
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

struct TrailingSha256::Shared {
    int fd = -1;
    Sha256 hasher;

    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t written = 0; // reported by the writer
    std::uint64_t hashed = 0;  // read back and hashed by the worker
    bool closing = false;
    std::optional<std::string> error;
    std::thread worker;

    void run() {
        std::vector<std::byte> buffer(k_read_buffer_size * 8);
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return written > hashed || closing; });
            // finish() closes only once everything is hashed; any other close
            // abandons the download, and the rest need not be read.
            if (closing || written <= hashed || error) {
                return;
            }
            // The mutex is released for the pread of up to 256 KiB and for the hash update, so the
            // writer and finish are not held up by I/O; while the worker runs, only it changes
            // hasher and hashed.
            const std::uint64_t offset = hashed;
            const std::size_t wanted =
                static_cast<std::size_t>(std::min<std::uint64_t>(written - hashed, buffer.size()));
            lock.unlock();
            const ssize_t count = ::pread(fd, buffer.data(), wanted, static_cast<off_t>(offset));
            const int read_errno = errno;
            if (count > 0) {
                hasher.update(buffer.data(), static_cast<std::size_t>(count));
            }
            lock.lock();
            // A zero-byte read means the file is shorter than the size reported; an EINTR failure
            // sets no error, so the same range is read again on the next pass.
            if (count > 0) {
                hashed += static_cast<std::uint64_t>(count);
            } else if (count == 0) {
                error = "file ended before the bytes written to it";
            } else if (read_errno != EINTR) {
                error = os_error_text(read_errno);
            }
            // Wakes finish, which waits for hashed to reach its size or for an error; a recorded
            // error makes the worker's next pass return.
            changed.notify_all();
        }
    }

    // Ends the worker (abandoning what is left unhashed) and waits for it.
    void close_and_join() {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        changed.notify_all();
        if (worker.joinable()) {
            worker.join();
        }
    }
};

TrailingSha256::TrailingSha256(int fd) : m_shared(std::make_unique<Shared>()) {
    m_shared->fd = fd;
    start_worker();
}

TrailingSha256::~TrailingSha256() { m_shared->close_and_join(); }

void TrailingSha256::start_worker() {
    // The worker inherits this mask: signals stay with the thread that handles them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        // The thread gets a raw pointer to Shared, whose heap address stays fixed for the object's
        // life; the signal mask is restored on both the success and the failure path.
        m_shared->worker = std::thread([shared = m_shared.get()] { shared->run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void TrailingSha256::restart() {
    // The worker is ended first: it may be between a read and its update.
    m_shared->close_and_join();
    // Assigning a fresh Sha256 drops everything hashed so far; no worker is running here, so the
    // fields are reset without the lock.
    m_shared->hasher = Sha256();
    m_shared->written = 0;
    m_shared->hashed = 0;
    m_shared->closing = false;
    m_shared->error.reset();
    start_worker();
}

void TrailingSha256::written_up_to(std::uint64_t size) {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->written = size;
    }
    m_shared->changed.notify_all();
}

Result<Digest> TrailingSha256::finish(std::uint64_t size) {
    Shared& s = *m_shared;
    {
        std::unique_lock lock(s.mutex);
        s.written = size;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return s.hashed >= size || s.error; });
    }
    s.close_and_join();
    // hashed can exceed size when an earlier written_up_to reported more bytes than the final
    // size; a recorded error takes precedence over that message.
    if (s.hashed != size) {
        return fail(s.error.value_or("file holds more bytes than were written to it"));
    }
    return s.hasher.finish();
}

Result<Digest> calculate_checksum(const std::filesystem::path& path) {
    // Non-blocking: a FIFO that took a file's place reads as empty instead of
    // waiting for a writer forever.
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        return fail(os_error_text(errno));
    }
    Sha256 hasher;
    std::vector<std::byte> buffer(k_read_buffer_size);
    // read_to_end passes each piece read into the buffer to the hasher; its nonzero result is
    // turned into OS error text.
    if (const int errnum = read_to_end(file.get(), buffer, [&](auto piece) { hasher.update(piece); });
        errnum != 0) {
        return fail(os_error_text(errnum));
    }
    return hasher.finish();
}

std::string to_hex(const Digest& digest) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const unsigned char byte : digest) {
        // High nibble first, so byte 0xA5 becomes "a5".
        text += k_digits[byte >> 4];
        text += k_digits[byte & 0x0F];
    }
    return text;
}

// Texts of different length never match; only the case of letters is ignored.
bool checksum_equal(std::string_view a, std::string_view b) { return equal_ignoring_case(a, b); }

} // namespace quarnel
