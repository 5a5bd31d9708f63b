/*
 * Builds test inputs in memory: tar and zip archives written through libarchive into a
 * std::string, single-stream gzip, xz, bzip2 and zstd encodings of a buffer, and reproducible
 * pseudo-random bytes. The entry helpers fill a TarEntry. build_tar and build_zip then turn each
 * entry, in the given order, into one header plus data. Both writers hand their output to
 * append_to_string, so the archive is complete only after archive_write_close has flushed it.
 * Every libarchive status goes through check, which turns failures into std::runtime_error
 * carrying the library's message.
 */
#include "support/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <locale.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace quarnel::test {

namespace {

// Deleters for unique_ptr, so the writer and each entry are freed on every exit, including the
// throws from check.
struct ArchiveWriteFree {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryFree {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// libarchive write callback. The client data is the std::string passed to archive_write_open, and
// returning the full length reports every byte as taken.
la_ssize_t append_to_string(archive*, void* context, const void* buffer, size_t length) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// Throws only for codes below ARCHIVE_WARN (ARCHIVE_FAILED and ARCHIVE_FATAL), so warnings and
// ARCHIVE_OK pass. A missing error string becomes "?", so the message is never built from a null
// pointer.
void check(archive* handle, int rc, const char* what) {
    if (rc < ARCHIVE_WARN) {
        const char* text = archive_error_string(handle);
        throw std::runtime_error(std::string(what) + ": " + (text != nullptr ? text : "?"));
    }
}

// Two zeroed 512-byte tar records, the end-of-archive marker that build_tar strips when asked.
constexpr std::size_t k_end_marker_size = 1024;

} // namespace

TarEntry file_entry(std::string path, std::string data, unsigned mode) {
    TarEntry entry;
    entry.path = std::move(path);
    entry.data = std::move(data);
    entry.mode = mode;
    return entry;
}

TarEntry directory_entry(std::string path) {
    TarEntry entry;
    entry.path = std::move(path);
    entry.kind = TarEntry::Kind::directory;
    entry.mode = 0755;
    return entry;
}

TarEntry symlink_entry(std::string path, std::string target) {
    TarEntry entry;
    entry.path = std::move(path);
    entry.kind = TarEntry::Kind::symlink;
    entry.link_target = std::move(target);
    entry.mode = 0777;
    return entry;
}

// No mode is set, so the entry keeps the struct default 0644, and build_tar writes no data for it.
TarEntry hardlink_entry(std::string path, std::string target) {
    TarEntry entry;
    entry.path = std::move(path);
    entry.kind = TarEntry::Kind::hardlink;
    entry.link_target = std::move(target);
    return entry;
}

std::string build_tar(const std::vector<TarEntry>& entries, TarFormat format, bool end_marker) {
    // The pax writer converts paths from the locale's charset to UTF-8; the
    // test's paths are UTF-8.
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) {
        throw std::runtime_error("no C.UTF-8 locale");
    }
    // uselocale changes only the calling thread's locale. Restore puts the old locale back and
    // frees the UTF-8 one on every exit. Because restore is declared before writer, the writer is
    // freed first, while the UTF-8 locale is still in force.
    const locale_t previous = ::uselocale(utf8);
    struct Restore {
        locale_t previous;
        locale_t utf8;
        ~Restore() {
            ::uselocale(previous);
            ::freelocale(utf8);
        }
    } restore{previous, utf8};
    std::string out;
    std::unique_ptr<archive, ArchiveWriteFree> writer(archive_write_new());
    archive* a = writer.get();
    switch (format) {
    case TarFormat::ustar:
        check(a, archive_write_set_format_ustar(a), "ustar");
        break;
    case TarFormat::gnu:
        check(a, archive_write_set_format_gnutar(a), "gnutar");
        break;
    case TarFormat::pax:
        check(a, archive_write_set_format_pax_restricted(a), "pax");
        break;
    }
    check(a, archive_write_add_filter_none(a), "filter");
    // Unblocked output: the archive ends right after the end marker.
    check(a, archive_write_set_bytes_per_block(a, 0), "block size");
    // No open or close callbacks are needed, since out lives for the whole call.
    check(a, archive_write_open(a, &out, nullptr, append_to_string, nullptr), "open");
    for (const TarEntry& wanted : entries) {
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry* e = entry.get();
        archive_entry_copy_pathname(e, wanted.path.c_str());
        archive_entry_set_perm(e, wanted.mode);
        // A fixed modification time, so the built bytes do not depend on when the test runs.
        archive_entry_set_mtime(e, 1700000000, 0);
        switch (wanted.kind) {
        case TarEntry::Kind::file:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(wanted.data.size()));
            break;
        case TarEntry::Kind::directory:
            archive_entry_set_filetype(e, AE_IFDIR);
            break;
        case TarEntry::Kind::symlink:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_copy_symlink(e, wanted.link_target.c_str());
            break;
        // A hard link is written as a regular-file entry carrying a link target. Its size stays 0,
        // and the data branch below skips it, so its header has no body.
        case TarEntry::Kind::hardlink:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_copy_hardlink(e, wanted.link_target.c_str());
            break;
        }
        check(a, archive_write_header(a, e), "header");
        // Empty files need no data call, because the header already records size 0.
        if (wanted.kind == TarEntry::Kind::file && !wanted.data.empty()) {
            const la_ssize_t written = archive_write_data(a, wanted.data.data(), wanted.data.size());
            // A short write is reported through check with ARCHIVE_FATAL, so the message still
            // carries libarchive's own error text.
            if (written != static_cast<la_ssize_t>(wanted.data.size())) {
                check(a, ARCHIVE_FATAL, "data");
            }
        }
    }
    // Close flushes the last entry and appends the end marker; with blocking set to 0, nothing
    // follows it.
    check(a, archive_write_close(a), "close");
    if (!end_marker) {
        // The marker is stripped only after the last 1024 bytes are confirmed to be all zero. For
        // example, a 3072-byte archive becomes 2048 bytes, still a multiple of 512.
        if (out.size() < k_end_marker_size ||
            out.find_first_not_of('\0', out.size() - k_end_marker_size) != std::string::npos) {
            throw std::runtime_error("archive does not end in an end marker");
        }
        out.resize(out.size() - k_end_marker_size);
    }
    return out;
}

// Mirrors build_tar without the locale switch. Options and passphrase are applied before open, so
// they govern every entry.
std::string build_zip(const std::vector<TarEntry>& entries, const std::string& options,
                      const std::string& passphrase) {
    std::string out;
    std::unique_ptr<archive, ArchiveWriteFree> writer(archive_write_new());
    archive* a = writer.get();
    check(a, archive_write_set_format_zip(a), "zip");
    if (!options.empty()) {
        check(a, archive_write_set_options(a, options.c_str()), "options");
    }
    if (!passphrase.empty()) {
        check(a, archive_write_set_passphrase(a, passphrase.c_str()), "passphrase");
    }
    check(a, archive_write_set_bytes_per_block(a, 0), "block size");
    check(a, archive_write_open(a, &out, nullptr, append_to_string, nullptr), "open");
    for (const TarEntry& wanted : entries) {
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry* e = entry.get();
        archive_entry_copy_pathname(e, wanted.path.c_str());
        archive_entry_set_perm(e, wanted.mode);
        archive_entry_set_mtime(e, 1700000000, 0);
        switch (wanted.kind) {
        case TarEntry::Kind::file:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(wanted.data.size()));
            break;
        case TarEntry::Kind::directory:
            archive_entry_set_filetype(e, AE_IFDIR);
            break;
        case TarEntry::Kind::symlink:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_copy_symlink(e, wanted.link_target.c_str());
            break;
        // Rejected before its header is written; the exception discards out, so no partial zip
        // reaches the caller.
        case TarEntry::Kind::hardlink:
            throw std::runtime_error("zip has no hard links");
        }
        check(a, archive_write_header(a, e), "header");
        if (wanted.kind == TarEntry::Kind::file && !wanted.data.empty()) {
            const la_ssize_t written = archive_write_data(a, wanted.data.data(), wanted.data.size());
            if (written != static_cast<la_ssize_t>(wanted.data.size())) {
                check(a, ARCHIVE_FATAL, "data");
            }
        }
    }
    check(a, archive_write_close(a), "close");
    return out;
}

std::string zstd_compress(std::string_view data) {
    // With the content checksum, as the zstd tool writes it.
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
    // ZSTD_compressBound sizes out for the worst case, so a single ZSTD_compress2 call has room
    // for the whole frame. The result is then trimmed to the real size.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const std::size_t size = ZSTD_compress2(context.get(), out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(size) != 0) {
        throw std::runtime_error("ZSTD_compress");
    }
    out.resize(size);
    return out;
}

std::string gzip_compress(std::string_view data) {
    z_stream stream{};
    // 16 + MAX_WBITS selects the gzip wrapper instead of zlib's, with the largest window.
    // Z_BEST_SPEED picks the fastest level, and memory level 8 is zlib's default.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound gives room for the whole member, so one deflate call with Z_FINISH can reach
    // Z_STREAM_END. The uInt casts limit input and output to what uInt holds.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    // The output is trimmed and the stream ended before rc is checked, so the z_stream is released
    // on failure too.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    return out;
}

std::string xz_compress(std::string_view data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t position = 0;
    // Preset 1 with a CRC64 check and the default allocator. position starts at 0 and ends as the
    // count of bytes written.
    if (lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                data.size(), reinterpret_cast<uint8_t*>(out.data()), &position,
                                out.size()) != LZMA_OK) {
        throw std::runtime_error("lzma_easy_buffer_encode");
    }
    out.resize(position);
    return out;
}

std::string bzip2_compress(std::string_view data) {
    // Input plus one percent plus 600 bytes leaves room for bzip2's worst-case growth. length goes
    // in as the capacity and comes back as the bytes written.
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    auto length = static_cast<unsigned int>(out.size());
    // Block size 1, verbosity 0 and work factor 0 (the library's default).
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), 1, 0, 0) != BZ_OK) {
        throw std::runtime_error("BZ2_bzBuffToBuffCompress");
    }
    out.resize(length);
    return out;
}

std::string pseudo_random_bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    // A seed of 0 still gives a nonzero start, since seed + 1 is multiplied in. A zero state would
    // stay zero through the xorshift steps below.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL * (seed + 1);
    for (char& byte : out) {
        // Three shift-and-xor steps advance the 64-bit state, and each output byte is its top 8
        // bits. The same seed and size give the same bytes on every run.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state >> 56);
    }
    return out;
}

} // namespace quarnel::test
