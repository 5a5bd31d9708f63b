/*
 * Tests ZipReader on zip images from build_zip and from the zip command-line tool, listing each
 * entry's path, kind and data or link target through list_zip. The reader is opened over the bytes
 * and stepped with next_entry until it yields no path. kind and link_target are read right after
 * each step, and read_data drains file entries only. Cases cover deflate and stored data, zip64
 * records, data descriptors, empty archives, encrypted entries and damaged archives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/zip.hpp"
#include "support/archive_builder.hpp"
#include "support/decoder_input.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace quarnel;
using namespace quarnel::test;
using archive::EntryKind;

namespace {

struct Listed {
    std::string path;
    EntryKind kind;
    std::string data; // files: their data; links: their target
    // The defaulted == compares path, kind and data together.
    bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& listed) {
    return out << listed.path << " kind " << static_cast<int>(listed.kind) << " (" << listed.data.size()
               << " bytes)";
}

// Every entry of a zip file with its data, or the first error.
Result<std::vector<Listed>> list_zip(const std::string& zip) {
    TempDir dir;
    auto reader = archive::ZipReader::open(open_bytes(dir, zip));
    if (!reader) {
        return fail(reader.error());
    }
    std::vector<Listed> listed;
    std::vector<std::byte> buffer(4096);
    for (;;) {
        auto path = (*reader)->next_entry();
        if (!path) {
            return fail(path.error());
        }
        if (!*path) {
            return listed;
        }
        // data starts as the link target and file bytes are appended to it, so a file matches its
        // expected listing only if its link_target is empty.
        Listed entry{**path, (*reader)->kind(), (*reader)->link_target()};
        // Only files are drained; directories and links go straight on to the next entry.
        if (entry.kind == EntryKind::file) {
            for (;;) {
                auto count = (*reader)->read_data(buffer);
                if (!count) {
                    return fail(count.error());
                }
                if (*count == 0) {
                    break;
                }
                entry.data.append(reinterpret_cast<const char*>(buffer.data()), *count);
            }
        }
        listed.push_back(std::move(entry));
    }
}

} // namespace

TEST(ZipReader, ReadsEveryWriterForm) {
    // 300 KiB of pseudo-random bytes that deflate cannot shrink, followed by 200 KiB of one letter
    // that it can.
    const std::string big = pseudo_random_bytes(300 * 1024, 3) + std::string(200 * 1024, 'z');
    const std::vector<TarEntry> entries = {
        directory_entry("tool-1.0/"), file_entry("tool-1.0/tool", big, 0755),
        symlink_entry("tool-1.0/latest", "tool"), file_entry("tool-1.0/empty", "")};
    const std::vector<Listed> expected = {{"tool-1.0/", EntryKind::directory, ""},
                                          {"tool-1.0/tool", EntryKind::file, big},
                                          {"tool-1.0/latest", EntryKind::symlink, "tool"},
                                          {"tool-1.0/empty", EntryKind::file, ""}};
    // Deflate with data descriptors (the writer's default), stored, and zip64 records.
    for (const char* options :
         {"", "zip:compression=store", "zip:zip64", "zip:compression=store,zip:zip64"}) {
        auto listed = list_zip(build_zip(entries, options));
        ASSERT_TRUE(listed) << options << ": " << listed.error();
        EXPECT_EQ(*listed, expected) << options;
    }
    // An archive with no entries opens and ends at once.
    auto empty = list_zip(build_zip({}));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
}

// Runs /usr/bin/zip with a fixed PATH, from inside the input folder, so the stored names are the
// bare tool and link.
TEST(ZipReader, ReadsWhatTheZipToolMakes) {
    TempDir dir;
    std::filesystem::create_directories(dir / "in");
    write_file(dir / "in/tool", "program");
    std::filesystem::create_symlink("tool", dir / "in/link");
    ProcessOptions options;
    options.env = {{"PATH", "/usr/bin:/bin"}};
    options.cwd = dir / "in";
    // -y stores the link as a link; -fz writes zip64 records, -fd data descriptors.
    for (const std::vector<std::string>& flags : {std::vector<std::string>{"-q", "-y"},
                                                  {"-q", "-y", "-fz"},
                                                  {"-q", "-y", "-fd"},
                                                  {"-q", "-y", "-0"}}) {
        // The old out.zip is removed each round, because zip adds to an existing archive instead
        // of replacing it.
        std::filesystem::remove(dir / "out.zip");
        std::vector<std::string> args = flags;
        args.insert(args.end(), {(dir / "out.zip").string(), "tool", "link"});
        const auto made = run_process("/usr/bin/zip", args, options);
        ASSERT_EQ(made.status, 0) << made.err;
        auto listed = list_zip(read_file(dir / "out.zip"));
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(*listed, (std::vector<Listed>{{"tool", EntryKind::file, "program"},
                                                {"link", EntryKind::symlink, "tool"}}))
            << flags.back();
    }
}

// Opening the archive and stepping to the entry both succeed; the error comes only when data is
// read, and it names the entry path.
TEST(ZipReader, EncryptedEntriesAreAnErrorNamingThem) {
    TempDir dir;
    const std::string zip = build_zip({file_entry("bin/tool", "secret")}, "zip:encryption=zipcrypt", "pw");
    auto reader = archive::ZipReader::open(open_bytes(dir, zip));
    ASSERT_TRUE(reader) << reader.error();
    auto path = (*reader)->next_entry();
    ASSERT_TRUE(path && *path) << (path ? "end" : path.error());
    std::vector<std::byte> buffer(64);
    auto count = (*reader)->read_data(buffer);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), "zip entry \"bin/tool\" is encrypted, which quarnel cannot read");
}

// Every damaged input must fail to list; none may yield entries cleanly.
TEST(ZipReader, DamagedArchivesAreErrors) {
    const std::string zip =
        build_zip({file_entry("tool", pseudo_random_bytes(10000))}, "zip:compression=store");
    // The cases are input that is no zip, the last 30 bytes cut (more than the 22-byte
    // end-of-central-directory record), half the file, and empty input.
    for (const std::string& damaged : {std::string("not a zip at all"), zip.substr(0, zip.size() - 30),
                                       zip.substr(0, zip.size() / 2), std::string()}) {
        auto listed = list_zip(damaged);
        EXPECT_FALSE(listed) << damaged.size() << " bytes";
    }
    std::string flipped = zip;
    // With stored data the file bytes appear verbatim, so offset 5000 lies inside the 10000 random
    // bytes and the damage reaches the CRC-32 check directly.
    flipped[5000] ^= 0x20; // stored data: the CRC-32 check finds it
    auto listed = list_zip(flipped);
    EXPECT_FALSE(listed);
}
