// Hostile archives for the extractor: whatever the damage, a member is
// installed whole or not at all and nothing is written outside the target.
// The sanitizer build runs these too, so undefined behaviour inside a
// decompressor counts as a failure.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/decoder.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "definition/build_triple.hpp"
#include "definition/records.hpp"
#include "install/archive_members.hpp"

#include "support/archive_builder.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace quarnel;
namespace fs = std::filesystem;

namespace {

using test::tree_of;

// Feeds damaged and link-laden tar archives through the real decoder and member extractor, then
// checks what lands on disk. Each archive is built in memory and put in an anonymous memory file.
// extract hands it to archive::make_decoder and install::extract_members and turns a thrown Stop
// into an Outcome, so a bad stream is counted rather than ending the test. The byte-flip test
// tries every single-byte corruption of the gzip, xz and bzip2 forms and requires the target to
// hold either nothing or the intact tool, with nothing beside it. The link test checks that link
// entries, or a link already in the target, never send a write outside it.
Fd memory_file(const std::string& bytes) {
    // The memory file has no name on disk, so no archive is ever left behind. The rewind is needed
    // because the write leaves the offset at the end of the data; after it, reading through the
    // returned descriptor starts at the first byte.
    Fd fd(::memfd_create("archive", MFD_CLOEXEC));
    if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::lseek(fd.get(), 0, SEEK_SET) != 0) {
        throw std::runtime_error("memfd");
    }
    return fd;
}

definition::TarMemberDefinition member_with_checksum(std::string dest, const std::string& data) {
    definition::TarMemberDefinition member;
    member.dest = std::move(dest);
    // The expected digest is keyed by the build triple of the running build, so the member carries
    // a checksum for this machine.
    member.checksum.values[std::string(k_build_triple)] = test::sha256_hex(data);
    return member;
}

// The enumerator order matters: the values index the counts array in the byte-flip test, so
// installed, error and stop map to counts 0, 1 and 2 in the printed figures.
enum class Outcome { installed, error, stop };

// Extracts `compressed` into target; stops count as an outcome, not a crash.
Outcome extract(const std::string& compressed, archive::Compression compression,
                const std::vector<definition::TarMemberDefinition>& members, const fs::path& target,
                unsigned strip) {
    std::vector<const definition::TarMemberDefinition*> update_list;
    for (const auto& m : members) {
        update_list.push_back(&m);
    }
    auto decoder = archive::make_decoder(compression, memory_file(compressed));
    // A decoder that cannot be made from the damaged stream counts as an error, the same as a
    // failed extraction.
    if (!decoder) {
        return Outcome::error;
    }
    try {
        const auto done = install::extract_members(std::move(*decoder), update_list, target,
                                                   static_cast<std::uint8_t>(strip), {});
        return done ? Outcome::installed : Outcome::error;
    } catch (const Stop&) {
        return Outcome::stop;
    }
}

TEST(HostileArchive, EveryByteFlippedInTurnInstallsTheMemberWholeOrNotAtAll) {
    // The padding makes the file longer than one 512-byte tar block, so flips can land in the
    // header, the data or the compressed trailer.
    const std::string program = "#!/bin/sh\necho tool\n" + test::pattern_bytes(700);
    const std::string tar =
        test::build_tar({test::directory_entry("pkg/"), test::file_entry("pkg/tool", program)});
    // dest is tool while the archive path is pkg/tool; the strip of 1 passed to extract removes
    // the pkg/ prefix.
    const std::vector<definition::TarMemberDefinition> members = {member_with_checksum("tool", program)};
    struct Form {
        const char* name;
        archive::Compression compression;
        std::string bytes;
    };
    const Form forms[] = {{"gzip", archive::Compression::gzip, test::gzip_compress(tar)},
                          {"xz", archive::Compression::xz, test::xz_compress(tar)},
                          {"bzip2", archive::Compression::bzip2, test::bzip2_compress(tar)}};
    test::TempDir dir;
    const fs::path target = dir / "target";
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        int counts[3] = {};
        for (std::size_t at = 0; at < form.bytes.size(); ++at) {
            SCOPED_TRACE(at);
            std::string damaged = form.bytes;
            // XOR with 0xFF inverts all eight bits, so the byte always differs from the original;
            // for example, 0x1f becomes 0xe0.
            damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
            fs::create_directory(target);
            const Outcome outcome = extract(damaged, form.compression, members, target, 1);
            ++counts[static_cast<int>(outcome)];
            const auto tree = tree_of(target);
            // Whole or nothing: a partial file, a leftover temporary or an unstripped pkg folder
            // in the target would all fail here.
            ASSERT_TRUE(tree.empty() || tree == std::vector<std::string>{"tool"})
                << ::testing::PrintToString(tree);
            if (!tree.empty()) {
                // A file that is present must match byte for byte, so damage the decoder does not
                // notice must still keep a wrong file out.
                ASSERT_EQ(test::read_file(target / "tool"), program);
            }
            // Nothing may escape: the temporary folder must hold only target, with no stray file
            // beside it.
            ASSERT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"target"});
            // Each flip starts from an empty target, so an earlier good install cannot hide a
            // later failure.
            fs::remove_all(target);
        }
        // The figures are printed for information only; the test asserts nothing about how
        // outcomes are split.
        std::cout << fmt::format(
            "[ figures  ] {} bytes of {} flipped in turn: {} installed intact, {} errors, "
            "{} stops\n",
            form.bytes.size(), form.name, counts[0], counts[1], counts[2]);
    }
}

TEST(HostileArchive, LinksNeverLeadWritesOutOfTheTarget) {
    test::TempDir dir;
    const fs::path target = dir / "target";
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    test::write_file(outside / "victim", "untouched");
    const std::string data = "payload";

    // A link entry for a folder, then a file below it: the link is not made,
    // so the file lands in a real folder inside the target.
    fs::create_directory(target);
    auto outcome =
        extract(test::gzip_compress(test::build_tar(
                    {test::symlink_entry("pkg/bin", outside.string()), test::file_entry("pkg/bin/tool", data),
                     test::symlink_entry("pkg/victim", (outside / "victim").string()),
                     test::hardlink_entry("pkg/hard", "pkg/bin/tool")},
                    test::TarFormat::gnu)),
                archive::Compression::gzip, {member_with_checksum("bin/tool", data)}, target, 1);
    EXPECT_EQ(outcome, Outcome::installed);
    // symlink_status does not follow links, so this proves bin is a real directory and not the
    // archive's link to outside.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(target / "bin")));
    EXPECT_EQ(test::read_file(target / "bin/tool"), data);
    // Only the declared member and the folder it needs appear; neither the victim link nor the
    // hard link entry is created.
    EXPECT_EQ(tree_of(target), (std::vector<std::string>{"bin", "bin/tool"}));
    // outside still holds only victim, so nothing was created there through pkg/bin.
    EXPECT_EQ(tree_of(outside), std::vector<std::string>{"victim"});

    // A link already in the target is replaced by the member, not written through.
    fs::remove_all(target);
    fs::create_directory(target);
    fs::create_symlink(outside / "victim", target / "tool");
    outcome = extract(test::gzip_compress(test::build_tar({test::file_entry("pkg/tool", data)})),
                      archive::Compression::gzip, {member_with_checksum("tool", data)}, target, 1);
    EXPECT_EQ(outcome, Outcome::installed);
    // symlink_status again: the old link was replaced by a regular file, not followed.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "tool")));
    EXPECT_EQ(test::read_file(target / "tool"), data);
    // The file the old link pointed at keeps its content, so the member was not written through
    // the link.
    EXPECT_EQ(test::read_file(outside / "victim"), "untouched");
}

} // namespace
