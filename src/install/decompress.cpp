#include "install/decompress.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "archive/content.hpp"
#include "archive/decoder.hpp"
#include "base/fd.hpp"
#include "base/io.hpp"
#include "base/sha256.hpp"
#include "fetch/http.hpp"
#include "fetch/url.hpp"
#include "install/archive_format.hpp"

namespace quarnel::install {

namespace {

constexpr std::size_t k_buffer_size = 64 * 1024;

// Up to `size` bytes from a pipe (fewer only at its end).
Result<std::vector<std::byte>> read_up_to(int fd, std::size_t size) {
    std::vector<std::byte> bytes(size);
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t count = read_some(fd, std::span(bytes).subspan(filled));
        if (count < 0) {
            return fail(os_error_text(errno));
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return bytes;
}

// The worker's part: decodes the pipe into the staged file and hashes it.
Result<Digest> decompress(Fd input, std::string_view file_name, int output) {
    TRY_ASSIGN(auto head, read_up_to(input.get(), archive::k_content_head_size));
    const archive::Compression compression = program_compression(file_name, head);
    TRY_ASSIGN(auto decoder, archive::make_decoder(compression, std::move(input), std::move(head)));
    std::vector<std::byte> buffer(k_buffer_size);
    Sha256 hasher;
    for (;;) {
        TRY_ASSIGN(const std::size_t count, decoder->read(buffer));
        if (count == 0) {
            return hasher.finish();
        }
        const auto piece = std::span(buffer).first(count);
        TRY(write_all(output, piece));
        hasher.update(piece);
    }
}

// One try: the download runs through a fresh pipe into a fresh decoder, which
// writes the staged file from its first byte. On success, `digest` holds the
// decompressed program's SHA-256.
fetch::Attempt decompress_once(std::string_view url, const std::string& file_name, int output,
                               const fetch::HttpOptions& http, std::optional<Digest>& digest) {
    fetch::Attempt attempt;
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        attempt.bytes = fail(os_error_text(errno));
        return attempt;
    }
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    const int reading = read_end.get();

    std::optional<Result<Digest>> decoded;
    std::exception_ptr thrown;
    // The worker starts with every signal blocked, so interrupts reach the
    // main thread, whose handler removes the staged file.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread worker([&, input = std::move(read_end)]() mutable {
        // The decoder owns the read end; a duplicate lets the worker drain the
        // pipe after a failure, so the download never blocks on a full pipe.
        Fd drain(::fcntl(reading, F_DUPFD_CLOEXEC, 0));
        thrown = catch_for_boundary([&] { decoded = decompress(std::move(input), file_name, output); });
        if (drain) {
            std::vector<std::byte> sink(k_buffer_size);
            while (read_some(drain.get(), sink) > 0) {
            }
        }
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    attempt = fetch::attempt_download(url, write_end.get(), nullptr, http, std::nullopt);
    write_end.reset(); // the end of the input for the worker
    worker.join();

    // A failed download explains whatever the decoder then saw. What went
    // down the pipe is gone: a retry starts over.
    attempt.resume.reset();
    if (!attempt.bytes) {
        return attempt;
    }
    if (thrown) {
        std::rethrow_exception(thrown);
    }
    attempt.may_pass = false;
    if (!decoded) {
        attempt.bytes = fail("decompression did not run");
    } else if (!*decoded) {
        attempt.bytes = fail(std::move(decoded->error()));
    } else {
        digest = **decoded;
    }
    return attempt;
}

} // namespace

Result<InstalledFile> download_decompressed(std::string_view url, const std::filesystem::path& destination,
                                            const ChecksumCheck& check, std::uint32_t perms,
                                            const fetch::HttpOptions& http) {
    const std::string file_name = fetch::last_path_segment(url).value_or("");
    TRY_ASSIGN(StagedFile staged, StagedFile::create_for(destination));
    std::optional<Digest> digest;
    bool first = true;
    TRY(fetch::with_retries(url, http, [&](const std::optional<fetch::ResumePoint>&) {
        if (!first && (::ftruncate(staged.fd(), 0) != 0 || ::lseek(staged.fd(), 0, SEEK_SET) != 0)) {
            fetch::Attempt failed;
            failed.bytes = fail(os_error_text(errno));
            return failed;
        }
        first = false;
        return decompress_once(url, file_name, staged.fd(), http, digest);
    }));
    if (!digest) {
        return fail("decompression did not run");
    }
    TRY_ASSIGN(const FileStamp stamp, staged.finish(*digest, check, perms));
    return InstalledFile{*digest, stamp};
}

} // namespace quarnel::install
