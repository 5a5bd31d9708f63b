// The install record through the built binary: what a no-op run reads,
// --status and its JSON, definitions without a checksum, --prune, and a
// record that is damaged or whose writer is killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/archive_builder.hpp"
#include "support/e2e.hpp"
#include "support/fixtures.hpp"

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using test::EndToEnd;
using test::has_record;
using test::lines_of;
using test::list_dir;
using test::pattern_bytes;
using test::read_file;
using test::sha256_hex;
using test::write_file;

// Each test gets a fresh EndToEnd home, config and target folder, with every entry of `bodies`
// served at /<name> before the test body runs.
class RecordEndToEnd : public EndToEnd {
protected:
    RecordEndToEnd() {
        for (const auto& [name, body] : bodies) {
            server.serve("/" + name, body);
        }
    }

    // A direct definition "<name>.toml" installing `name` from /<url_path>,
    // whose checksum (key "any") is `checksum`, or none.
    void define(const std::string& name, const std::optional<std::string>& checksum,
                const std::string& url_path = "") {
        // Writes a direct definition with an empty checksum table when `checksum` is nullopt,
        // which the binary treats as unpinned. `url_path` lets the same dest be served from
        // another URL.
        std::string text = fmt::format(
            "source_url = \"{}\"\naction = \"direct\"\ndest = \"{}\"\n\n[checksum]\nkey = \"any\"\n"
            "[checksum.values]\n",
            server.url("/" + (url_path.empty() ? name : url_path)), name);
        if (checksum) {
            text += fmt::format("any = \"{}\"\n", *checksum);
        }
        write_definition(name + ".toml", text);
    }
    // Pins the digest of the served body; bodies.at throws for a name that has no body.
    void define_pinned(const std::string& name) { define(name, sha256_hex(bodies.at(name))); }

    fs::path records_dir() const { return home / ".local/state/quarnel/records"; }
    // The one record file (empty path when there is none).
    fs::path record_file() const {
        // No records folder means no run has saved a record yet.
        if (!fs::exists(records_dir())) {
            return {};
        }
        // Takes the first .json in directory order; the tests rely on there being only one.
        for (const auto& entry : fs::directory_iterator(records_dir())) {
            if (entry.path().extension() == ".json") {
                return entry.path();
            }
        }
        return {};
    }
    // Throws if the file does not parse, which fails the calling test.
    json record() const { return json::parse(read_file(record_file())); }

    test::ProcessResult status(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"--status"};
        args.insert(args.end(), extra.begin(), extra.end());
        // Extra flags follow --status, e.g. {"--json"}.
        return run(args);
    }

    // The state of each destination in --status text: dest -> state.
    static std::map<std::string, std::string> states_of(const std::string& out) {
        std::map<std::string, std::string> states;
        const auto lines = lines_of(out);
        // `i + 1 < size` skips the last line, which is the summary, and leaves an empty output
        // with no states.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            // "<state padded>  <dest padded>  <definition>"; a state may hold one blank.
            const std::string& line = lines[i];
            // Example: "current (unpinned)  lib/helper  /cfg/archive.toml" has its first double
            // blank after the state, so the state is "current (unpinned)" and the dest runs up to
            // the next blank, giving "lib/helper". A dest with a blank in it would be cut short.
            const auto gap = line.find("  ");
            const std::string state = line.substr(0, gap);
            const auto dest_start = line.find_first_not_of(' ', gap);
            const auto dest_end = line.find(' ', dest_start);
            states[line.substr(dest_start, dest_end - dest_start)] = state;
        }
        return states;
    }

    static std::string debug_record(const std::string& message) {
        // The level and target part of a log line, as has_record looks for it.
        return "DEBUG quarnel::download] " + message;
    }
    std::string unchanged_record(const std::string& name) const {
        return debug_record((target_dir / name).string() +
                            " is unchanged since it was verified, not read again");
    }
    std::string hashing_record(const std::string& name) const {
        return debug_record("hashing " + (target_dir / name).string());
    }

    // Every body but alpha starts with its own prefix, so all four have different digests; the
    // sizes keep hashing a real read.
    std::map<std::string, std::string> bodies = {{"alpha", pattern_bytes(40'000)},
                                                 {"beta", "beta program\n" + pattern_bytes(30'000)},
                                                 {"gamma", "gamma\n" + pattern_bytes(20'000)},
                                                 {"delta", "delta, never pinned\n"}};
};

// Nanosecond modification time; on a failed stat the test is marked failed and a zeroed time is
// returned.
struct timespec mtime_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mtim;
}

TEST_F(RecordEndToEnd, InstallsAreRecordedInTheStateFolderNotTheTarget) {
    define_pinned("alpha");
    const auto first = run();
    ASSERT_EQ(first.status, 0) << first.err;
    // Only the program lands in the target folder; the record is kept elsewhere.
    EXPECT_EQ(list_dir(target_dir), std::vector<std::string>{"alpha"});
    ASSERT_FALSE(record_file().empty());
    // The state folder is private to its owner (0700).
    EXPECT_EQ(fs::status(home / ".local/state/quarnel").permissions() & fs::perms::all, fs::perms::owner_all);

    const json entry = record().at("files").at("alpha");
    EXPECT_EQ(entry.at("definition"), (config_dir / "alpha.toml").string());
    EXPECT_EQ(entry.at("url"), server.url("/alpha"));
    EXPECT_EQ(entry.at("sha256"), sha256_hex(bodies.at("alpha")));
    EXPECT_EQ(entry.at("size"), bodies.at("alpha").size());
    EXPECT_TRUE(entry.at("installed").get<bool>());
    struct stat info {};
    ASSERT_EQ(::stat((target_dir / "alpha").c_str(), &info), 0);
    EXPECT_EQ(entry.at("stat").at("ino"), info.st_ino);
    EXPECT_EQ(entry.at("stat").at("size"), info.st_size);
    // Stored in nanoseconds: e.g. 5 s and 250 ns gives 5'000'000'250.
    EXPECT_EQ(entry.at("stat").at("mtime_ns"), info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec);
    // Stat'ed within a clock tick of its change: not trusted, read once more.
    EXPECT_EQ(entry.at("stat").at("ctime_ns"), 0);

    // Moves past the clock tick of the install, so the next run can take the stat as settled.
    std::this_thread::sleep_for(100ms);
    const auto second = run({}, {{"QUARNEL_LOG", "quarnel::download=debug"}});
    ASSERT_EQ(second.status, 0) << second.err;
    // Since ctime_ns was 0, the second run hashes the file once more.
    EXPECT_TRUE(has_record(second.err, hashing_record("alpha"))) << second.err;
    ASSERT_EQ(::stat((target_dir / "alpha").c_str(), &info), 0);
    // Only after that read is the change time recorded, in the same nanosecond form.
    EXPECT_EQ(record().at("files").at("alpha").at("stat").at("ctime_ns"),
              info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec);
}

TEST_F(RecordEndToEnd, ArchiveMembersAreRecordedWithTheArchiveUrlAlsoWithoutChecksums) {
    const std::string tool = pattern_bytes(10'000);
    const std::string helper = "helper\n";
    // Both members sit under tool-1.0/; strip_components = 1 removes that prefix, so the helper
    // lands at lib/helper.
    server.serve("/tool-1.0.tar.gz",
                 test::gzip_compress(test::build_tar({test::file_entry("tool-1.0/tool", tool),
                                                      test::file_entry("tool-1.0/lib/helper", helper)})));
    // The helper has an empty values table, so it is an unpinned member beside a pinned one.
    write_definition("archive.toml",
                     fmt::format("source_url = \"{}\"\naction = \"tar\"\nstrip_components = 1\n"
                                 "[[members]]\nname = \"tool\"\ndest = \"tool\"\n"
                                 "[members.checksum]\nkey = \"any\"\nvalues = {{ any = \"{}\" }}\n"
                                 "[[members]]\nname = \"helper\"\ndest = \"lib/helper\"\n"
                                 "[members.checksum]\nkey = \"any\"\nvalues = {{}}\n",
                                 server.url("/tool-1.0.tar.gz"), sha256_hex(tool)));
    // --skip-checksum verifies nothing, but the record still gets each digest.
    const auto installed = run({"--skip-checksum"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    const json files = record().at("files");
    // One entry per member and none for the archive itself.
    ASSERT_EQ(files.size(), 2u) << files.dump();
    EXPECT_EQ(files.at("tool").at("sha256"), sha256_hex(tool));
    EXPECT_EQ(files.at("lib/helper").at("sha256"), sha256_hex(helper));
    // A member is recorded with the URL of the archive it came from.
    EXPECT_EQ(files.at("lib/helper").at("url"), server.url("/tool-1.0.tar.gz"));
    EXPECT_EQ(files.at("lib/helper").at("definition"), (config_dir / "archive.toml").string());

    const auto states = status();
    EXPECT_EQ(states.status, 0) << states.out;
    // The pinned member is plain "current"; the unpinned one is "current (unpinned)".
    EXPECT_EQ(states_of(states.out), (std::map<std::string, std::string>{
                                         {"tool", "current"}, {"lib/helper", "current (unpinned)"}}));
    ASSERT_EQ(run().status, 0);
    // Still the one request of the install, since nothing was fetched again.
    EXPECT_EQ(server.request_count(), 1u);
}

// The log record that a file is (not) read is the observable: unlike file
// permissions, root cannot bypass it.
TEST_F(RecordEndToEnd, NoOpRunReadsNoFileWhoseStatIsUnchanged) {
    for (const char* name : {"alpha", "beta", "gamma"}) {
        define_pinned(name);
    }
    ASSERT_EQ(run().status, 0);
    // One download per definition.
    ASSERT_EQ(server.request_count(), 3u);
    // The run after an install reads each file once, since it was stat'ed
    // within a clock tick of its change.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(run().status, 0);
    // Saved after the second run, which has recorded the settled stats.
    const std::string saved = read_file(record_file());
    const auto saved_mtime = mtime_of(record_file());
    // Gives a rewrite of the record time to show up as a different mtime.
    std::this_thread::sleep_for(20ms);

    // Debug records of the download target show, for each file, whether it was hashed or skipped.
    const test::Env debug = {{"QUARNEL_LOG", "quarnel::download=debug"}};
    const auto noop = run({}, debug);
    ASSERT_EQ(noop.status, 0) << noop.err;
    for (const char* name : {"alpha", "beta", "gamma"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(has_record(noop.err, unchanged_record(name))) << noop.err;
        EXPECT_FALSE(has_record(noop.err, hashing_record(name))) << noop.err;
    }
    // No file was fetched on the no-op run.
    EXPECT_EQ(server.request_count(), 3u);
    // Nothing changed, so the record is not written again.
    EXPECT_EQ(read_file(record_file()), saved);
    // The mtime is compared too, so a rewrite with the same bytes would still be caught.
    EXPECT_EQ(mtime_of(record_file()).tv_nsec, saved_mtime.tv_nsec);
    EXPECT_EQ(mtime_of(record_file()).tv_sec, saved_mtime.tv_sec);

    // --status takes the same shortcut.
    const auto quick_status = run({"--status"}, debug);
    EXPECT_EQ(quick_status.status, 0) << quick_status.err;
    // Only beta is checked; --status logs the same unchanged record as a normal run.
    EXPECT_TRUE(has_record(quick_status.err, unchanged_record("beta"))) << quick_status.err;

    // --verify hashes every file whatever its stat says.
    const auto verified = run({"--verify"}, debug);
    ASSERT_EQ(verified.status, 0) << verified.err;
    for (const char* name : {"alpha", "beta", "gamma"}) {
        EXPECT_TRUE(has_record(verified.err, hashing_record(name))) << verified.err;
    }

    // Other bytes of the same size with the modification time put back: the
    // change time moved, so the file is read, and the difference caught.
    const fs::path beta = target_dir / "beta";
    const auto before = mtime_of(beta);
    std::string altered = bodies.at("beta");
    // Index 7 is a letter of "beta program"; XOR with 0x20 flips its ASCII case and keeps the
    // size.
    altered[7] ^= 0x20;
    write_file(beta, altered);
    // Sets both access and modification time back to the old mtime; the change time cannot be set
    // this way, so it still moves.
    const struct timespec times[2] = {before, before};
    ASSERT_EQ(::utimensat(AT_FDCWD, beta.c_str(), times, 0), 0);
    // Same size, same mtime: only the change time tells the file apart.
    ASSERT_EQ(fs::file_size(beta), bodies.at("beta").size());

    const auto caught = run({}, debug);
    ASSERT_EQ(caught.status, 0) << caught.err;
    EXPECT_TRUE(has_record(caught.err, hashing_record("beta"))) << caught.err;
    EXPECT_TRUE(has_record(caught.err, unchanged_record("alpha"))) << caught.err;
    // The altered file was replaced by the served body.
    EXPECT_EQ(read_file(beta), bodies.at("beta"));
    // One more download, for beta alone.
    EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(RecordEndToEnd, StatusNamesEachStateAndExitsThreeWhenThereIsWork) {
    for (const char* name : {"alpha", "beta", "gamma"}) {
        define_pinned(name);
    }
    ASSERT_EQ(run().status, 0);
    // Saved to show later that --status never writes the record.
    const std::string saved = read_file(record_file());

    const auto all_current = status();
    EXPECT_EQ(all_current.status, 0) << all_current.err;
    // In listing order, which is the system's: compared sorted.
    std::vector<std::string> lines = lines_of(all_current.out);
    ASSERT_EQ(lines.size(), 4u) << all_current.out;
    EXPECT_EQ(lines.back(), "3 destinations: 3 current; up to date");
    lines.pop_back();
    std::ranges::sort(lines);
    // The dest column is padded to the longest dest, so "beta" gets one more blank than the
    // five-letter names.
    EXPECT_EQ(lines, (std::vector<std::string>{"current  alpha  " + (config_dir / "alpha.toml").string(),
                                               "current  beta   " + (config_dir / "beta.toml").string(),
                                               "current  gamma  " + (config_dir / "gamma.toml").string()}));

    // 64 'a's match no body, so alpha's installed file no longer fits its definition.
    define("alpha", std::string(64, 'a'));                  // outdated
    write_file(target_dir / "beta", "edited by hand\n");    // modified
    fs::remove(target_dir / "gamma");                       // missing
    define("delta", std::nullopt);                          // unpinned:
    write_file(target_dir / "delta", "put here by hand\n"); // present, but not from us
    const auto changed = status();
    // Exit status 3 means there is work to do.
    EXPECT_EQ(changed.status, 3) << changed.err;
    const std::map<std::string, std::string> expected = {
        {"alpha", "outdated"}, {"beta", "modified"}, {"gamma", "missing"}, {"delta", "unpinned"}};
    EXPECT_EQ(states_of(changed.out), expected) << changed.out;
    // The summary lists the states in this order, not in the order of the entries.
    EXPECT_EQ(lines_of(changed.out).back(),
              "4 destinations: 1 missing, 1 outdated, 1 modified, 1 unpinned; work to do");
    // Nothing was downloaded or changed, not even the record.
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(read_file(record_file()), saved);
    EXPECT_EQ(read_file(target_dir / "beta"), "edited by hand\n");
    EXPECT_FALSE(fs::exists(target_dir / "gamma"));
    // Log records stay on standard error.
    EXPECT_EQ(changed.out.find("INFO"), std::string::npos);

    // A differing file that the record knows nothing of is outdated, not modified.
    fs::remove(record_file());
    // With no record, beta's differing content cannot be told apart from an outdated install.
    EXPECT_EQ(states_of(status().out).at("beta"), "outdated");

    // After an install the unpinned file is current, as far as the record can tell.
    define_pinned("alpha");
    // With the hand-made file gone, the run installs delta and records it.
    fs::remove(target_dir / "delta");
    ASSERT_EQ(run().status, 0);
    const auto after = status();
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_EQ(states_of(after.out).at("delta"), "current (unpinned)");
    // Delta is counted apart from the three pinned files, and the summary is still "up to date".
    EXPECT_EQ(lines_of(after.out).back(), "4 destinations: 3 current, 1 current (unpinned); up to date");
}

// Standard output follows the logger's colour rules, applied to itself.
TEST_F(RecordEndToEnd, StatusColoursStatesByTheLoggersRules) {
    define_pinned("alpha");
    define_pinned("beta");
    ASSERT_EQ(run().status, 0);
    // Beta is made missing so two states with different colours show.
    fs::remove(target_dir / "beta");

    // Output to a pipe gets no escape codes.
    const auto piped = status();
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
    const auto forced = run({"--status"}, {{"CLICOLOR_FORCE", "1"}});
    // current is shown in green (32) and missing in yellow (33), each reset after the word.
    EXPECT_NE(forced.out.find("\x1b[32mcurrent\x1b[0m  alpha"), std::string::npos) << forced.out;
    EXPECT_NE(forced.out.find("\x1b[33mmissing\x1b[0m  beta"), std::string::npos) << forced.out;
    // NO_COLOR wins over CLICOLOR_FORCE: the output equals the piped one.
    const auto refused = run({"--status"}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}});
    EXPECT_EQ(refused.out, piped.out);
    // JSON is never coloured.
    const auto as_json = run({"--status", "--json"}, {{"QUARNEL_LOG_STYLE", "always"}});
    // Even with the log style forced, the JSON output still parses.
    EXPECT_TRUE(json::accept(as_json.out)) << as_json.out;
}

TEST_F(RecordEndToEnd, StatusJsonParsesAndMatchesTheText) {
    define_pinned("alpha");
    define_pinned("beta");
    // Delta is unpinned and gets installed by the run below.
    define("delta", std::nullopt);
    ASSERT_EQ(run().status, 0);
    // Beta's content no longer matches its record, so it is modified.
    write_file(target_dir / "beta", "edited\n");
    // Gamma is defined only after the run, so it is missing.
    define("gamma", sha256_hex(bodies.at("gamma")));

    const auto text = status();
    const auto as_json = status({"--json"});
    // Both forms report work to do with exit status 3.
    EXPECT_EQ(text.status, 3);
    EXPECT_EQ(as_json.status, 3);
    const json document = json::parse(as_json.out);
    EXPECT_EQ(document.at("target_dir"), target_dir.string());
    EXPECT_FALSE(document.at("up_to_date").get<bool>());

    std::map<std::string, std::string> from_json;
    for (const json& entry : document.at("entries")) {
        const std::string dest = entry.at("dest");
        from_json[dest] = entry.at("state");
        // Each definition is named after its dest, so both paths can be derived from the dest.
        EXPECT_EQ(entry.at("destination"), (target_dir / dest).string());
        EXPECT_EQ(entry.at("definition"), (config_dir / (dest + ".toml")).string());
    }
    // The JSON states must agree entry for entry with the text listing.
    EXPECT_EQ(from_json, states_of(text.out));
    EXPECT_EQ(document.at("summary").at("modified"), 1);
    EXPECT_EQ(document.at("summary").at("missing"), 1);
    EXPECT_EQ(document.at("summary").at("current (unpinned)"), 1);

    for (const json& entry : document.at("entries")) {
        const std::string dest = entry.at("dest");
        SCOPED_TRACE(dest);
        if (dest == "alpha") {
            EXPECT_EQ(entry.at("expected_sha256"), sha256_hex(bodies.at("alpha")));
            EXPECT_EQ(entry.at("actual_sha256"), sha256_hex(bodies.at("alpha")));
        } else if (dest == "beta") {
            EXPECT_EQ(entry.at("actual_sha256"), sha256_hex("edited\n"));
        } else if (dest == "gamma") {
            // A missing file has no actual digest.
            EXPECT_TRUE(entry.at("actual_sha256").is_null());
        } else {
            // Only delta is left here: unpinned, it has no expected digest.
            EXPECT_TRUE(entry.at("expected_sha256").is_null());
        }
    }
}

TEST_F(RecordEndToEnd, UnpinnedDefinitionDownloadsOnceThenOnlyWhenItsUrlChanges) {
    define("delta", std::nullopt);
    // The line goes on in two ways: "download's SHA-256" after a fetch, and "installed file's
    // SHA-256" when the file is kept.
    const std::string warning_start =
        "WARN  quarnel::download] no checksum for key \"any\" in definition; the ";
    const auto first = run();
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(
        has_record(first.err, warning_start + "download's SHA-256 is " + sha256_hex(bodies.at("delta"))))
        << first.err;
    EXPECT_EQ(server.request_count(), 1u);

    // A later definition still runs: nothing stops at the unpinned one.
    define_pinned("gamma");
    // Each of the two runs still warns about delta, and neither fetches it.
    for (int round = 0; round < 2; ++round) {
        const auto again = run();
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(has_record(again.err, warning_start + "installed file's SHA-256 is " +
                                              sha256_hex(bodies.at("delta"))))
            << again.err;
    }
    // Across three runs, /delta was fetched only by the first.
    EXPECT_EQ(server.requests_for("/delta").size(), 1u);
    EXPECT_EQ(read_file(target_dir / "gamma"), bodies.at("gamma"));

    // Another URL: only a download can tell.
    server.serve("/delta-2", "delta, version two\n");
    // Same dest, new URL: the record's URL no longer matches, so the run downloads again.
    define("delta", std::nullopt, "delta-2");
    const auto moved = run();
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(server.requests_for("/delta-2").size(), 1u);
    EXPECT_EQ(read_file(target_dir / "delta"), "delta, version two\n");

    // A changed file is downloaded again too.
    write_file(target_dir / "delta", "changed\n");
    ASSERT_EQ(run().status, 0);
    // A second request for /delta-2 puts the changed file back.
    EXPECT_EQ(server.requests_for("/delta-2").size(), 2u);
    EXPECT_EQ(read_file(target_dir / "delta"), "delta, version two\n");
}

TEST_F(RecordEndToEnd, PruneRemovesOnlyUnchangedFilesItInstalled) {
    for (const char* name : {"alpha", "beta", "gamma"}) {
        define_pinned(name);
    }
    ASSERT_EQ(run().status, 0);
    // A file the record does not know, so prune must leave it alone.
    write_file(target_dir / "by-hand", "made by hand\n");
    fs::remove(config_dir / "alpha.toml");
    fs::remove(config_dir / "beta.toml");
    // Beta is both unnamed and changed since its install.
    write_file(target_dir / "beta", "changed since it was installed\n");

    // The dry run only logs; the file and its record entry stay.
    const auto dry = run({"--prune", "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(has_record(
        dry.err, fmt::format("INFO  quarnel::prune] would remove {}, installed from {} by {}, which "
                             "no definition names now -- dry run, skipping",
                             (target_dir / "alpha").string(), server.url("/alpha"),
                             (config_dir / "alpha.toml").string())))
        << dry.err;
    EXPECT_TRUE(fs::exists(target_dir / "alpha"));
    EXPECT_TRUE(record().at("files").contains("alpha"));

    const auto pruned = run({"--prune"});
    ASSERT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_TRUE(has_record(pruned.err,
                           fmt::format("INFO  quarnel::prune] removed {}, installed from {} by {}, which no "
                                       "definition names now",
                                       (target_dir / "alpha").string(), server.url("/alpha"),
                                       (config_dir / "alpha.toml").string())))
        << pruned.err;
    // A changed file is kept with a warning instead of being removed.
    EXPECT_TRUE(has_record(
        pruned.err, fmt::format("WARN  quarnel::prune] {} is left in place: it changed since it was "
                                "installed from {} (by {}); remove it by hand if it is no longer wanted",
                                (target_dir / "beta").string(), server.url("/beta"),
                                (config_dir / "beta.toml").string())))
        << pruned.err;
    // Alpha is gone, beta and the hand-made file are kept, and gamma is still defined.
    EXPECT_EQ(list_dir(target_dir), (std::vector<std::string>{"beta", "by-hand", "gamma"}));
    EXPECT_EQ(read_file(target_dir / "by-hand"), "made by hand\n");
    const json files = record().at("files");
    EXPECT_FALSE(files.contains("alpha"));
    // Gamma is still named by a definition, so its record entry stays.
    EXPECT_TRUE(files.contains("gamma"));

    // Without --prune nothing is removed, whatever the record says.
    fs::remove(config_dir / "gamma.toml");
    ASSERT_EQ(run().status, 0);
    // The record lists gamma as no longer defined, yet the file stays.
    EXPECT_TRUE(fs::exists(target_dir / "gamma"));

    // With no definition left at all there is nothing to install, but --prune
    // still has its work to do.
    const auto emptied = run({"--prune"});
    ASSERT_EQ(emptied.status, 0) << emptied.err;
    // Gamma was unchanged, so it goes; beta and the hand-made file remain.
    EXPECT_EQ(list_dir(target_dir), (std::vector<std::string>{"beta", "by-hand"}));
    EXPECT_FALSE(record().at("files").contains("gamma"));
}

// Workers record their installs into the one record of the run.
TEST_F(RecordEndToEnd, ParallelInstallsAreAllRecorded) {
    for (const char* name : {"alpha", "beta", "gamma"}) {
        define_pinned(name);
    }
    // Three workers install at once into the one record.
    const auto parallel = run({"-j", "3"});
    ASSERT_EQ(parallel.status, 0) << parallel.err;
    const json files = record().at("files");
    for (const char* name : {"alpha", "beta", "gamma"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(files.contains(name));
        EXPECT_EQ(files.at(name).at("sha256"), sha256_hex(bodies.at(name)));
    }
    // Exit status 0 means the record has every file as current.
    const auto current = status({"--json"});
    EXPECT_EQ(current.status, 0) << current.out;
}

TEST_F(RecordEndToEnd, UnreadableRecordIsSetAsideAndNothingIsPruned) {
    define_pinned("alpha");
    define_pinned("beta");
    ASSERT_EQ(run().status, 0);
    const fs::path file = record_file();
    // Cut to 100 bytes, which leaves JSON that does not parse.
    const std::string damaged = read_file(file).substr(0, 100);
    write_file(file, damaged);
    // Alpha is now unnamed and would be pruned if the record could be trusted.
    fs::remove(config_dir / "alpha.toml");

    // --status only reads: the damaged file stays where it is.
    const auto looked = status();
    // A damaged record does not make --status fail.
    EXPECT_EQ(looked.status, 0) << looked.err;
    EXPECT_EQ(read_file(file), damaged);

    const auto pruned = run({"--prune"});
    ASSERT_EQ(pruned.status, 0) << pruned.err;
    // With no record it can read, prune keeps alpha.
    EXPECT_TRUE(fs::exists(target_dir / "alpha"));
    std::vector<fs::path> set_aside;
    for (const auto& entry : fs::directory_iterator(records_dir())) {
        // The set-aside file is named after the record, followed by ".unreadable-" and a suffix.
        if (entry.path().filename().string().starts_with(file.filename().string() + ".unreadable-")) {
            set_aside.push_back(entry.path());
        }
    }
    ASSERT_EQ(set_aside.size(), 1u) << pruned.err;
    EXPECT_EQ(read_file(set_aside[0]), damaged);
    const std::string warning =
        "WARN  quarnel::record] install record " + file.string() + " cannot be read (";
    const std::string ending = "); it is kept as " + set_aside[0].string() +
                               " and a new one is started; nothing is pruned on its strength";
    const auto lines = test::records(pruned.err);
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
        return line.starts_with(warning) && line.ends_with(ending);
    })) << pruned.err;
    EXPECT_TRUE(has_record(pruned.err,
                           "WARN  quarnel::prune] nothing is pruned: the install record could not be "
                           "read and starts anew"))
        << pruned.err;
    // The new record starts with what this run found.
    EXPECT_TRUE(record().at("files").contains("beta"));
}

// Killed while a download is under way, the run leaves the record it found;
// killed anywhere, it leaves a record that is whole.
TEST_F(RecordEndToEnd, SigkillDuringAnInstallLeavesTheOldOrTheNewRecord) {
    define_pinned("alpha");
    ASSERT_EQ(run().status, 0);
    const std::string before = read_file(record_file());

    // 64 KiB, of which the server sends the first 1 KiB and then holds back the rest.
    const std::string slow = pattern_bytes(64 * 1024);
    server.serve_stalling_body("/slow", slow.substr(0, 1024), slow.size() - 1024);
    define("slow", sha256_hex(slow));
    const auto killed = run_watched([&](pid_t pid) {
        // Waits up to 10 s for the server to have seen two requests, then 100 ms more so the
        // download is under way before the kill.
        if (server.wait_for_requests(2, 10s)) {
            std::this_thread::sleep_for(100ms);
        }
        ::kill(pid, SIGKILL);
    });
    // Ends the stall so the held-back response does not keep the server waiting.
    server.release();
    EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
    // The record is byte for byte what it was before the run.
    EXPECT_EQ(read_file(record_file()), before);

    // Kills at random moments of a fast install: the record parses, and holds
    // either only the old entry or both.
    fs::remove(config_dir / "slow.toml");
    define_pinned("beta");
    // A fixed seed makes the kill delays repeat from run to run.
    std::mt19937 random(20261216);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // Each round starts from the same state: beta absent and the old record in place.
        fs::remove(target_dir / "beta");
        write_file(record_file(), before);
        // Delays of 0 to 40 ms land kills at different stages of the install.
        const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random));
        const auto result = run_watched([&](pid_t pid) {
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
        });
        // record() throws if the file does not parse, so a half-written record fails the round.
        const json files = record().at("files");
        EXPECT_TRUE(files.contains("alpha"));
        // Without beta the record must be exactly the old bytes, not a partial rewrite.
        if (!files.contains("beta")) {
            EXPECT_EQ(read_file(record_file()), before);
        }
    }
}

} // namespace
} // namespace quarnel
