/*
 * Tests InstallRecord, the per-target JSON record of installed files, and the helpers that find
 * and open it. Entries are added with put, optionally restamped, and written with save. save must
 * write through a fsynced temporary, a rename and a fsync of the folder, and must write nothing
 * when no entry changed. load_record and load_json read a record back. An unreadable file is set
 * aside under a new name when the record is writable and left alone when it is read-only; either
 * way the record starts over empty. Further cases cover concurrent saves, digests that are not
 * SHA-256, one record file per canonical target and normalised keys.
 */
#include "install/record.hpp"

#include "support/env.hpp"
#include "support/rename_spy.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using install::InstallRecord;
using install::RecordEntry;
using test::TempDir;

// Every field is filled so that a JSON round trip compares all of them; sha256 is 64 hex
// characters, the length of a hex SHA-256 digest, which loading requires as the digest test shows.
RecordEntry entry_for(const std::string& name) {
    return RecordEntry{.definition = "/defs/" + name + ".toml",
                       .url = "https://example.org/" + name,
                       .sha256 = std::string(64, 'a'),
                       .size = 1234,
                       .time = "2026-01-31T09:30:00Z",
                       .installed = true,
                       .stamp = {.device = 1,
                                 .inode = 2,
                                 .size = 1234,
                                 .mtime_ns = 1'700'000'000'123'456'789,
                                 .ctime_ns = 1'700'000'001'000'000'001}};
}

TEST(InstallRecordTest, SaveWritesATemporaryFileFsyncsItRenamesItAndFsyncsTheFolder) {
    TempDir dir;
    const fs::path file = dir / "record.json";
    // The third argument makes the record writable; with false, save writes nothing, as the
    // read-only test shows.
    InstallRecord record(file, "/home/u/.local/bin", true);
    record.put("tool", entry_for("tool"));

    std::vector<std::string> calls;
    std::vector<test::ObservedRename> renames;
    {
        // The spy sees calls only while it lives, so its results are copied out before the scope
        // closes.
        const test::RenameSpy spy;
        ASSERT_TRUE(record.save());
        calls = spy.calls();
        renames = spy.renames();
    }
    ASSERT_EQ(renames.size(), 1u);
    const std::string temp = renames[0].from;
    // The temporary sits in the record's own folder, so the rename stays on one filesystem and
    // replaces the file in one step.
    EXPECT_EQ(fs::path(temp).parent_path(), dir.path());
    EXPECT_TRUE(fs::path(temp).filename().string().starts_with(".tmp-"));
    // Whole before the rename.
    EXPECT_EQ(static_cast<std::uintmax_t>(renames[0].size), fs::file_size(file));
    // The order is the rule: data is fsynced before the rename so the new name never points at
    // unwritten bytes, then the folder is fsynced so the rename itself lasts.
    EXPECT_EQ(calls, (std::vector<std::string>{"fsync " + temp, "rename " + temp + " " + file.string(),
                                               "fsync " + dir.path().string()}));

    // Nothing changed: nothing is written.
    {
        const test::RenameSpy spy;
        ASSERT_TRUE(record.save());
        // A put and a restamp with values equal to the stored ones must not count as a change.
        record.put("tool", entry_for("tool"));
        record.restamp("tool", entry_for("tool").stamp);
        ASSERT_TRUE(record.save());
        EXPECT_TRUE(spy.calls().empty());
    }

    // A read-only record reading the saved JSON must get back every entry, field for field.
    InstallRecord read_back(file, "/home/u/.local/bin", false);
    ASSERT_TRUE(read_back.load_json(test::read_file(file)));
    EXPECT_EQ(read_back.entries(), record.entries());
}

TEST(InstallRecordTest, ReadOnlyRecordIsNeverWritten) {
    TempDir dir;
    InstallRecord record(dir / "record.json", "/bin", false);
    record.put("tool", entry_for("tool"));
    // save reports success while writing nothing, so callers need no separate path for read-only
    // runs.
    ASSERT_TRUE(record.save());
    EXPECT_FALSE(fs::exists(dir / "record.json"));
}

TEST(InstallRecordTest, LoadingMissingAndUnreadableRecords) {
    TempDir dir;
    InstallRecord model(dir / "model.json", "/bin", true);
    model.put("tool", entry_for("tool"));
    // A key with a leading .. is allowed, so files outside the target folder can be recorded
    // relative to it.
    model.put("../share/man/man1/tool.1", entry_for("page"));
    const std::string good = model.to_json();

    // without and renamed build damaged variants of the good document: one drops a field from the
    // tool entry, the other moves that entry to another key.
    auto without = [&](const std::string& field) {
        auto document = nlohmann::json::parse(good);
        document["files"]["tool"].erase(field);
        return document.dump();
    };
    auto renamed = [&](const std::string& key) {
        auto document = nlohmann::json::parse(good);
        document["files"][key] = document["files"]["tool"];
        document["files"].erase("tool");
        return document.dump();
    };
    struct Case {
        const char* name;
        std::optional<std::string> text; // none: no file
        bool readable;
        // How many entries the loaded record should hold; every unreadable case expects 0.
        std::size_t entries;
    };
    // Every case but missing and good is unreadable: cut short, empty, the wrong JSON shape, a
    // different format value, a missing required field, or a key that is not normal or is empty.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, true, 0},
        {"good", good, true, 2},
        {"truncated", good.substr(0, good.size() / 2), false, 0},
        {"empty", "", false, 0},
        {"not an object", "[1, 2]", false, 0},
        {"another format", R"({"format": 2, "files": {}})", false, 0},
        {"no stat", without("stat"), false, 0},
        {"no url", without("url"), false, 0},
        {"key not normal", renamed("a/../tool"), false, 0},
        {"empty key", renamed(""), false, 0},
    };
    for (const bool writable : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (writable ? ", writable" : ", read-only"));
            TempDir folder;
            const fs::path file = folder / "record.json";
            if (c.text) {
                test::write_file(file, *c.text);
            }
            // load_record succeeds for all of these; unreadability shows through started_over, not
            // as an error.
            auto loaded = install::load_record(file, "/bin", writable);
            ASSERT_TRUE(loaded) << loaded.error();
            const InstallRecord& record = **loaded;
            EXPECT_EQ(record.entries().size(), c.entries);
            // started_over is true exactly when a file existed but could not be read; a missing
            // file is readable here and gives false.
            EXPECT_EQ(record.started_over(), !c.readable);
            std::vector<std::string> names = test::list_dir(folder.path());
            if (!c.text) {
                EXPECT_TRUE(names.empty());
            } else if (c.readable || !writable) {
                // Left where it was, untouched.
                EXPECT_EQ(names, std::vector<std::string>{"record.json"});
                EXPECT_EQ(test::read_file(file), *c.text);
            } else {
                // Set aside whole, so that the next save cannot overwrite it.
                ASSERT_EQ(names.size(), 1u);
                // The set-aside name keeps record.json as its prefix and adds a suffix, so it
                // stays clear of the name the next save writes.
                EXPECT_TRUE(names[0].starts_with("record.json.unreadable-")) << names[0];
                EXPECT_EQ(test::read_file(folder / names[0]), *c.text);
            }
        }
    }
}

TEST(InstallRecordTest, DigestsThatAreNotSha256MakeARecordUnreadable) {
    TempDir dir;
    InstallRecord model(dir / "model.json", "/bin", true);
    RecordEntry entry = entry_for("tool");
    entry.sha256 = "abc";
    model.put("tool", entry);
    InstallRecord record(dir / "record.json", "/bin", true);
    EXPECT_FALSE(record.load_json(model.to_json()));
}

TEST(InstallRecordTest, ThreadsUpdatingAndSavingLeaveAWholeRecordWithEveryEntry) {
    TempDir dir;
    const fs::path file = dir / "record.json";
    InstallRecord record(file, "/bin", true);
    constexpr int k_threads = 4;
    constexpr int k_each = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // Each thread puts and saves 25 distinct names, so 4 × 25 = 100 entries must survive; a
        // lost update would leave fewer.
        threads.emplace_back([&record, t] {
            for (int i = 0; i < k_each; ++i) {
                const std::string name = "tool-" + std::to_string(t) + "-" + std::to_string(i);
                record.put(name, entry_for(name));
                ASSERT_TRUE(record.save());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    InstallRecord read_back(file, "/bin", false);
    ASSERT_TRUE(read_back.load_json(test::read_file(file)));
    EXPECT_EQ(read_back.entries().size(), static_cast<std::size_t>(k_threads * k_each));
    // Only record.json remains, so no concurrent save left a temporary behind.
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"record.json"});
}

TEST(InstallRecordTest, OneRecordFilePerCanonicalTargetAndKeysRelativeToIt) {
    const fs::path state = "/state/quarnel";
    // The same target always maps to the same file, different targets to different files, all in
    // the records folder under the state folder.
    EXPECT_EQ(install::record_file_for(state, "/home/u/.local/bin"),
              install::record_file_for(state, "/home/u/.local/bin"));
    EXPECT_NE(install::record_file_for(state, "/home/u/.local/bin"),
              install::record_file_for(state, "/opt/bin"));
    EXPECT_EQ(install::record_file_for(state, "/opt/bin").parent_path(), state / "records");

    EXPECT_EQ(install::record_key("./tool"), "tool");
    EXPECT_EQ(install::record_key("bin//tool"), "bin/tool");
    // record_key works on the text alone: a lone . and doubled slashes go, man/.. cancels out, but
    // a leading .. stays.
    EXPECT_EQ(install::record_key("../share/man/../man/tool.1"), "../share/man/tool.1");

    // The same folder through a link has the same record; a read-only opening creates nothing.
    TempDir home;
    fs::create_directories(home / "bin");
    fs::create_directory_symlink(home / "bin", home / "link");
    // The state folder comes from XDG_STATE_HOME here, and the record lands under quarnel/records
    // inside it.
    const test::ScopedEnv state_home("XDG_STATE_HOME", (home / "state").string());
    auto direct = install::open_record(home / "bin", false);
    auto linked = install::open_record(home / "link", false);
    ASSERT_TRUE(direct && linked);
    // The link resolves to the same folder, so both openings name one record file.
    EXPECT_EQ((*direct)->file(), (*linked)->file());
    // A read-only opening only computes the path; the folders appear only after the writable
    // opening below.
    EXPECT_FALSE(fs::exists(home / "state"));
    auto writable = install::open_record(home / "link", true);
    ASSERT_TRUE(writable) << writable.error();
    EXPECT_EQ((*writable)->file(), (*direct)->file());
    EXPECT_TRUE(fs::is_directory(home / "state/quarnel/records"));
}

} // namespace
} // namespace quarnel
