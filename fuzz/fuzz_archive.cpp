// libFuzzer entry point for the decoders, the tar and zip readers and member
// extraction (with links followed through a second reading). The first byte
// chooses how the rest is read: as a gzip, xz, bzip2 or zstd stream, as tar
// data that is gzip-compressed here first (so the tar reader sees well-formed
// compression around arbitrary archives), as a plain tar, or as a zip file. Extraction
// goes into a fresh target folder; nothing may appear outside it, and nothing
// but the members' destinations inside it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "archive/decoder.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "definition/records.hpp"
#include "install/archive_members.hpp"

namespace fs = std::filesystem;
using namespace quarnel;

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

fs::path g_root;

std::vector<definition::TarMemberDefinition> members() {
    std::vector<definition::TarMemberDefinition> list(3);
    list[0].dest = "tool";
    list[1].dest = "bin/tool";
    list[1].perms = 0644;
    list[2].dest = "share/doc/tool/README";
    return list;
}

std::string gzip(std::string_view data) {
    z_stream stream{};
    deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

Fd memory_file(std::string_view bytes) {
    Fd fd(::memfd_create("archive", MFD_CLOEXEC));
    check(static_cast<bool>(fd));
    check(::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    check(::lseek(fd.get(), 0, SEEK_SET) == 0);
    return fd;
}

// Everything below `dir`, relative to it.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.push_back(fs::relative(entry.path(), dir).string());
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("QUARNEL_LOG", "off", 1);
    log::init_from_environment();
    char pattern[] = "/tmp/fuzz-archive-XXXXXX";
    check(::mkdtemp(pattern) != nullptr);
    g_root = pattern;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(g_root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const unsigned mode = data[0] % 7;
    using archive::Compression;
    static const install::ArchiveFormat formats[] = {
        {false, Compression::gzip}, {false, Compression::xz},   {false, Compression::bzip2},
        {false, Compression::gzip}, {false, Compression::zstd}, {false, Compression::none},
        {true, Compression::none},
    };
    const std::string input = mode == 3 ? gzip(rest) : std::string(rest);
    const unsigned strip = data[0] / 7 % 3;

    const fs::path target = g_root / "target";
    fs::create_directories(target);
    {
        const Fd file = memory_file(input);
        install::Options skip_checksums;
        skip_checksums.skip_checksum = true;
        const auto list = members();
        const std::vector<const definition::TarMemberDefinition*> update = {&list[0], &list[1], &list[2]};
        try {
            (void)install::extract_archive_members(file.get(), formats[mode], update, target,
                                                   static_cast<std::uint8_t>(strip), skip_checksums);
        } catch (const Stop&) {
            // A stop is the tool's answer to an unreadable archive.
        }
    }
    // Only the target folder, and in it only the members and their folders.
    for (const auto& entry : fs::directory_iterator(g_root)) {
        check(entry.path().filename() == "target");
    }
    for (const auto& name : tree(target)) {
        check(name == "tool" || name == "bin" || name == "bin/tool" || name == "share" ||
              name == "share/doc" || name == "share/doc/tool" || name == "share/doc/tool/README");
    }
    fs::remove_all(target);
    return 0;
}
