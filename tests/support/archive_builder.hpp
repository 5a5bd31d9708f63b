#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarnel::test {

// One entry of a tar archive built for a test.
struct TarEntry {
    enum class Kind { file, directory, symlink, hardlink };
    std::string path;
    std::string data; // files only
    Kind kind = Kind::file;
    std::string link_target; // symlinks and hard links
    unsigned mode = 0644;
};

TarEntry file_entry(std::string path, std::string data, unsigned mode = 0644);
TarEntry directory_entry(std::string path);
TarEntry symlink_entry(std::string path, std::string target);
TarEntry hardlink_entry(std::string path, std::string target);

// ustar: prefix/name split for long paths; gnu: ././@LongLink records;
// pax: extended headers carry long or non-ASCII paths.
enum class TarFormat { ustar, gnu, pax };

// Builds an uncompressed tar archive with libarchive's writer, entries in the
// given order and paths exactly as given. Without the end marker the archive
// stops right after the last entry's data (still at a 512-byte boundary).
std::string build_tar(const std::vector<TarEntry>& entries, TarFormat format = TarFormat::ustar,
                      bool end_marker = true);

// Builds a zip archive with libarchive's writer; `options` go to
// archive_write_set_options ("zip:compression=store", "zip:zip64",
// "zip:encryption=zipcrypt" with `passphrase`). Deflated entries are written
// with data descriptors (sizes after the data). Hard links are not supported.
std::string build_zip(const std::vector<TarEntry>& entries, const std::string& options = "",
                      const std::string& passphrase = "");

// Compressed forms of data: one gzip member, one xz stream, one bzip2 stream, one zstd frame.
std::string gzip_compress(std::string_view data);
std::string xz_compress(std::string_view data);
std::string bzip2_compress(std::string_view data);
std::string zstd_compress(std::string_view data);

// Bytes that compress poorly, so they exceed buffers after compression too.
std::string pseudo_random_bytes(std::size_t size, unsigned seed = 1);

} // namespace quarnel::test
