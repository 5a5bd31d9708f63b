// The binary's answers to the honest mistakes and hostile servers a new user
// meets: each ends in a clear stop or warning, never a quiet non-install, a
// hang, a leaked secret or a silent downgrade.

#include "base/sha256.hpp"
#include "definition/build_triple.hpp"

#include "support/archive_builder.hpp"
#include "support/e2e.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace quarnel {
namespace {

using test::has_record;
using test::mode_of;
using test::pattern_bytes;
using test::records;
using test::sha256_hex;
using test::stop_line;
namespace fs = std::filesystem;

const std::string k_stop_prefix = "quarnel: config file should process successfully: ";

class SafetyEndToEnd : public test::EndToEnd {
protected:
    SafetyEndToEnd() { server.serve("/tool", body); }

    std::string direct(const std::string& dest, const std::string& checksum_line,
                       const std::string& perms = "0o755") const {
        return fmt::format("source_url = \"{}\"\naction = \"direct\"\ndest = \"{}\"\nperms = {}\n{}\n",
                           server.url("/tool"), dest, perms, checksum_line);
    }
    std::string checksum_of_body() const {
        return fmt::format("[checksum]\nkey = \"any\"\nvalues = {{ any = \"{}\" }}", sha256_hex(body));
    }
    std::string body = pattern_bytes(20'000);
};

// ---- tar members the archive does not contain

TEST_F(SafetyEndToEnd, MembersTheArchiveLacksStopTheRunWithHints) {
    const std::string gh = "#!/bin/sh\necho gh\n";
    const std::string page = "manual";
    server.serve("/gh.tar.gz", test::gzip_compress(test::build_tar(
                                   {test::file_entry("gh_2.40.0_linux_amd64/bin/gh", gh),
                                    test::file_entry("gh_2.40.0_linux_amd64/LICENSE", "MIT"),
                                    test::file_entry("gh_2.40.0_linux_amd64/share/gh.1", page)})));
    // "LICENSE" matches and is installed; "gh" needs strip_components = 2;
    // "man/gh.1" is named like an entry in another folder; "nothing" is nowhere.
    write_definition("gh.toml", fmt::format(R"(source_url = "{}"
action = "tar"
strip_components = 1

[[members]]
name = "gh"
dest = "gh"

[[members]]
name = "license"
dest = "LICENSE"

[[members]]
name = "page"
dest = "man/gh.1"

[[members]]
name = "nothing"
dest = "nothing"
)",
                                            server.url("/gh.tar.gz")));
    const std::string expected =
        "quarnel: with strip_components = 1, archive has no entry \"gh\" "
        "(\"gh_2.40.0_linux_amd64/bin/gh\" would match with strip_components = 2); no entry \"man/gh.1\" "
        "(\"gh_2.40.0_linux_amd64/share/gh.1\" has that name in another folder); no entry \"nothing\" "
        "(none is named \"nothing\")";
    for (const bool dry_run : {true, false}) {
        SCOPED_TRACE(dry_run);
        const auto result = run(dry_run ? std::vector<std::string>{"--dry-run"} : std::vector<std::string>{});
        EXPECT_EQ(result.status, 101) << result.err;
        EXPECT_EQ(stop_line(result.err), expected);
        // The member that matched was verified on its own and stays.
        EXPECT_EQ(fs::exists(target_dir / "LICENSE"), !dry_run);
        EXPECT_FALSE(fs::exists(target_dir / "gh"));
    }
    EXPECT_EQ(test::read_file(target_dir / "LICENSE"), "MIT");
}

// ---- destinations that cannot be checked

TEST_F(SafetyEndToEnd, DestinationsThatAreNotRegularFilesStopWithoutHanging) {
    write_definition("tool.toml", direct("tool", checksum_of_body()));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string what;
    };
    const std::vector<Case> cases = {
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, "is a directory"},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "is a named pipe (FIFO)"},
        {"socket",
         [](const fs::path& p) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(p.native().size(), sizeof(address.sun_path));
             std::copy(p.native().begin(), p.native().end(), address.sun_path);
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
             ::close(fd);
         },
         "is a socket"},
        {"device link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "is a symbolic link to a character device"},
        {"fifo link",
         [this](const fs::path& p) {
             ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0644), 0);
             fs::create_symlink(home / "pipe", p);
         },
         "is a symbolic link to a named pipe (FIFO)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A short name: socket paths are limited to about 100 bytes.
        const fs::path place = target_dir / "tool";
        c.make(place);
        for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--skip-checksum"}}) {
            const auto result = run(extra);
            ASSERT_EQ(result.status, 101) << result.err;
            EXPECT_NE(stop_line(result.err).find(c.what), std::string::npos) << result.err;
            EXPECT_TRUE(stop_line(result.err).starts_with(k_stop_prefix)) << result.err;
        }
        EXPECT_EQ(server.request_count(), 0u);
        fs::remove_all(place);
        fs::remove_all(home / "pipe");
    }
    // A link to a regular file keeps its meaning: current when the target is.
    test::write_file(home / "real", body);
    fs::create_symlink(home / "real", target_dir / "tool");
    const auto current = run();
    ASSERT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SafetyEndToEnd, TarUpdateDecisionErrorsStopInsteadOfSkipping) {
    server.serve("/t.tar.gz", test::gzip_compress(test::build_tar({test::file_entry("tool", "x")})));
    write_definition("tool.toml", fmt::format("source_url = \"{}\"\naction = \"tar\"\n[[members]]\nname = "
                                              "\"tool\"\ndest = \"tool\"\n",
                                              server.url("/t.tar.gz")));
    fs::create_directory(target_dir / "tool");
    const auto result = run();
    EXPECT_EQ(result.status, 101) << result.err;
    EXPECT_EQ(stop_line(result.err), k_stop_prefix + "\"destination \\\"" + (target_dir / "tool").string() +
                                         "\\\" is a directory, not a regular file; remove it or choose "
                                         "another dest\"");
    EXPECT_FALSE(has_record(result.err, "INFO  quarnel::definitions::tar] No members to update, skipping"));
    EXPECT_EQ(server.request_count(), 0u);
}

// ---- the target directory

TEST_F(SafetyEndToEnd, MissingTargetDirectoryIsFoundBeforeAnyDownload) {
    write_definition("tool.toml", direct("tool", checksum_of_body()));
    fs::remove(target_dir);
    const auto given = run();
    EXPECT_EQ(given.status, 101);
    EXPECT_EQ(stop_line(given.err), "quarnel: target directory \"" + target_dir.string() +
                                        "\" is not usable: No such file or directory (os error 2)");

    // The default one says how to make it.
    const fs::path bin = home / ".local/bin";
    const auto by_default = run_exactly({"--config-dir", config_dir.string()});
    EXPECT_EQ(by_default.status, 101);
    EXPECT_EQ(stop_line(by_default.err),
              "quarnel: target directory \"" + bin.string() +
                  "\" is not usable: No such file or directory (os error 2); create it with `mkdir -p " +
                  bin.string() + "` or choose another with --target-dir");

    // A file in its place.
    test::write_file(target_dir, "not a folder");
    const auto file = run();
    EXPECT_EQ(file.status, 101);
    EXPECT_EQ(stop_line(file.err),
              "quarnel: target directory \"" + target_dir.string() + "\" is not usable: not a directory");
    EXPECT_EQ(server.request_count(), 0u);
    fs::remove(target_dir);

    // A dry run only warns.
    const auto dry = run({"--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(has_record(dry.err, "WARN  quarnel] target directory \"" + target_dir.string() +
                                        "\" is not usable: No such file or directory (os error 2)"))
        << dry.err;
    EXPECT_EQ(server.request_count(), 0u);
}

// ---- permission bits

TEST_F(SafetyEndToEnd, PermissionBitsAreCheckedWhenRead) {
    write_definition("tool.toml", direct("tool", checksum_of_body(), "0o10000"));
    const auto too_big = run();
    EXPECT_EQ(too_big.status, 101);
    EXPECT_EQ(stop_line(too_big.err),
              "quarnel: failed to parse config file: \"invalid value: integer `4096`, "
              "expected permission bits (at most 0o7777)\"");
    EXPECT_EQ(server.request_count(), 0u);

    // Octal meant, decimal written: installed with the bits it says, and a warning.
    write_definition("tool.toml", direct("tool", checksum_of_body(), "755"));
    const auto decimal = run();
    ASSERT_EQ(decimal.status, 0) << decimal.err;
    EXPECT_TRUE(has_record(decimal.err, "WARN  quarnel::config] perms = 755 is a decimal number and sets the "
                                        "bits 0o1363 (-wxrw--wx); for rwxr-xr-x write perms = 0o755"))
        << decimal.err;
    EXPECT_EQ(mode_of(target_dir / "tool") & 07777, 01363u);

    // Written in octal, or decimal with other digits: no warning.
    for (const char* perms : {"0o755", "493", "64"}) {
        write_definition("tool.toml", direct("tool", checksum_of_body(), perms));
        const auto quiet = run();
        ASSERT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(quiet.err.find("WARN"), std::string::npos) << perms << quiet.err;
    }
}

TEST_F(SafetyEndToEnd, RiskyBitsWarnEachTimeTheyAreApplied) {
    write_definition("tool.toml", direct("tool", checksum_of_body(), "0o6777"));
    const std::string dest = (target_dir / "tool").string();
    const std::vector<std::string> warnings = {
        "WARN  quarnel::permissions] " + dest +
            " gets permissions 6777, with the set-user-ID bit: it runs with the privileges of its owner",
        "WARN  quarnel::permissions] " + dest +
            " gets permissions 6777, with the set-group-ID bit: it runs with the privileges of its group",
        "WARN  quarnel::permissions] " + dest +
            " gets permissions 6777, with write permission for every user: anyone can change it",
    };
    const auto installed = run();
    ASSERT_EQ(installed.status, 0) << installed.err;
    for (const auto& warning : warnings) {
        EXPECT_TRUE(has_record(installed.err, warning)) << warning << "\n" << installed.err;
    }
    // Current and with its bits: nothing applied, nothing said.
    const auto current = run();
    EXPECT_EQ(current.err.find("WARN"), std::string::npos) << current.err;
    // Bits applied again to a current file warn again.
    fs::permissions(target_dir / "tool", fs::perms::owner_all);
    const auto again = run();
    for (const auto& warning : warnings) {
        EXPECT_TRUE(has_record(again.err, warning)) << warning << "\n" << again.err;
    }
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(SafetyEndToEnd, CurrentFilesGetTheirPermissionBitsBack) {
    write_definition("tool.toml", direct("tool", checksum_of_body()));
    server.serve("/t.tar.gz", test::gzip_compress(test::build_tar({test::file_entry("pkg/lib", "library")})));
    write_definition("lib.toml", fmt::format("source_url = \"{}\"\naction = \"tar\"\nstrip_components = 1\n"
                                             "[[members]]\nname = \"lib\"\ndest = \"lib\"\nperms = 0o640\n"
                                             "[members.checksum]\nvalues = {{ {} = \"{}\" }}\n",
                                             server.url("/t.tar.gz"), k_build_triple, sha256_hex("library")));
    ASSERT_EQ(run().status, 0);
    ASSERT_EQ(server.request_count(), 2u);
    for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--skip-checksum"}}) {
        ::chmod((target_dir / "tool").c_str(), 0600);
        ::chmod((target_dir / "lib").c_str(), 0777);
        // A dry run says so and changes nothing.
        const auto dry = run({"--dry-run"});
        ASSERT_EQ(dry.status, 0) << dry.err;
        EXPECT_TRUE(has_record(dry.err, "INFO  quarnel::permissions] permissions of " +
                                            (target_dir / "tool").string() +
                                            " are 600, would set 755 -- dry run, skipping"))
            << dry.err;
        EXPECT_EQ(mode_of(target_dir / "tool") & 07777, 0600u);

        const auto fixed = run(extra);
        ASSERT_EQ(fixed.status, 0) << fixed.err;
        EXPECT_TRUE(has_record(fixed.err, "INFO  quarnel::permissions] permissions of " +
                                              (target_dir / "tool").string() + " were 600, set to 755"))
            << fixed.err;
        EXPECT_TRUE(has_record(fixed.err, "INFO  quarnel::permissions] permissions of " +
                                              (target_dir / "lib").string() + " were 777, set to 640"))
            << fixed.err;
        EXPECT_EQ(mode_of(target_dir / "tool") & 07777, 0755u);
        EXPECT_EQ(mode_of(target_dir / "lib") & 07777, 0640u);
    }
    EXPECT_EQ(server.request_count(), 2u);
}

// ---- checksum values

TEST_F(SafetyEndToEnd, MalformedChecksumValuesStopBeforeAnyDownload) {
    const std::string good = sha256_hex(body);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {good + " ", "\"checksum value for key \\\"any\\\" should be 64 hexadecimal digits (optionally after "
                     "\\\"sha256:\\\"), found \\\"" +
                         good + " \\\"\""},
        {good.substr(1), ""},
        {good.substr(0, 63) + "g", ""},
        {"sha512:" + good, ""},
        {"", ""},
    };
    for (const auto& [value, message] : cases) {
        SCOPED_TRACE(value);
        write_definition("tool.toml",
                         direct("tool", "[checksum]\nkey = \"any\"\nvalues = { any = \"" + value + "\" }"));
        const auto result = run();
        EXPECT_EQ(result.status, 101);
        const std::string line = stop_line(result.err);
        EXPECT_TRUE(line.starts_with("quarnel: failed to parse config file: \"checksum value for key"))
            << line;
        if (!message.empty()) {
            EXPECT_EQ(line, "quarnel: failed to parse config file: " + message);
        }
    }
    EXPECT_EQ(server.request_count(), 0u);

    // The prefix is accepted, upper case too, and the file is then current.
    for (const std::string prefix : {"sha256:", "SHA256:"}) {
        write_definition("tool.toml", direct("tool", "[checksum]\nkey = \"any\"\nvalues = { any = \"" +
                                                         prefix + good + "\" }"));
        const auto result = run();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(test::read_file(target_dir / "tool"), body);
    }
    EXPECT_EQ(server.request_count(), 1u);
}

// ---- secrets

TEST_F(SafetyEndToEnd, SecretsInUrlsStayOutOfRecordsAndStops) {
    server.serve_status("/private", 404);
    const std::string url = "http://robot:hunter2@127.0.0.1:" + std::to_string(server.port()) +
                            "/private?access_token=tok3n&v=1&X-Amz-Signature=s1gn";
    write_definition("tool.toml",
                     fmt::format("source_url = \"{}\"\naction = \"direct\"\ndest = \"tool\"\n", url));
    const auto result = run({}, {{"QUARNEL_LOG", "debug"}});
    EXPECT_EQ(result.status, 101);
    for (const char* secret : {"hunter2", "tok3n", "s1gn"}) {
        EXPECT_EQ(result.err.find(secret), std::string::npos) << secret << "\n" << result.err;
    }
    EXPECT_NE(stop_line(result.err)
                  .find("for url (http://robot:***@127.0.0.1:" + std::to_string(server.port()) +
                        "/private?access_token=***&v=1&X-Amz-Signature=***)"),
              std::string::npos)
        << result.err;
    // The request itself carried them.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/private?access_token=tok3n&v=1&X-Amz-Signature=s1gn");
    EXPECT_EQ(requests[0].header("Authorization"), "Basic cm9ib3Q6aHVudGVyMg==");
}

// ---- redirects and slow servers

TEST_F(SafetyEndToEnd, RedirectFromHttpsToHttpIsRefused) {
    test::HttpServer secure(test::HttpServer::Scheme::https);
    secure.redirect("/tool", server.url("/tool"), 302);
    write_definition("tool.toml", fmt::format("source_url = \"{}\"\naction = \"direct\"\ndest = \"tool\"\n",
                                              secure.url("/tool")));
    const auto result = run({}, {{"SSL_CERT_FILE", secure.ca_file().string()}});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(stop_line(result.err),
              k_stop_prefix + "\"error following redirect for url (" + secure.url("/tool") +
                  "): refusing to follow a redirect from https to http (" + server.url("/tool") + ")\"");
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(fs::exists(target_dir / "tool"));
}

// A server that sends a byte now and then keeps the read timeout from ever
// firing; the minimum rate (1 KiB/s over 30 s) ends the run instead.
TEST_F(SafetyEndToEnd, CrawlingTransferFailsLikeATimeout) {
    server.on("/crawl", [this](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
                // 10 bytes a second, for at most 50 s.
                for (int i = 0; i < 500; ++i) {
                    if (!sink.write("x", 1) || server.wait_for_release(std::chrono::milliseconds(100))) {
                        return false;
                    }
                }
                sink.done();
                return true;
            });
    });
    write_definition("tool.toml", fmt::format("source_url = \"{}\"\naction = \"direct\"\ndest = \"tool\"\n",
                                              server.url("/crawl")));
    const auto started = std::chrono::steady_clock::now();
    // One try: each retry would crawl for another 30 s.
    const auto result = run({"--retries", "0"});
    server.release();
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(stop_line(result.err),
              k_stop_prefix + "\"request or response body error for url (" + server.url("/crawl") +
                  "): operation timed out: less than 1024 bytes per second over 30 s\"");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
    EXPECT_FALSE(fs::exists(target_dir / "tool"));
    EXPECT_TRUE(test::temp_files_in(target_dir).empty());
}

// ---- two definitions, one destination

TEST_F(SafetyEndToEnd, TwoDefinitionsForOneDestinationWarn) {
    write_definition("tool.toml", direct("tool", checksum_of_body()));
    write_definition("tool.toml~", direct("./tool", checksum_of_body()));
    write_definition("other.toml", direct("other", checksum_of_body()));
    const auto result = run();
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> warnings;
    for (const auto& line : records(result.err)) {
        if (line.starts_with("WARN  quarnel] ")) {
            warnings.push_back(line);
        }
    }
    ASSERT_EQ(warnings.size(), 1u) << result.err;
    // Listing order decides which file comes first.
    const std::string a = (config_dir / "tool.toml").string();
    const std::string b = (config_dir / "tool.toml~").string();
    const std::string dest = (target_dir / "tool").string();
    EXPECT_TRUE(warnings[0] == "WARN  quarnel] " + dest + " is installed by both " + a + " and " + b +
                                   "; each run installs it twice" ||
                warnings[0] == "WARN  quarnel] " + dest + " is installed by both " + b + " and " + a +
                                   "; each run installs it twice")
        << warnings[0];
}

// ---- the progress bar

TEST_F(SafetyEndToEnd, ProgressBarNeverWiderThanTheTerminal) {
    write_definition("tool.toml", direct("tool", checksum_of_body()));
    for (const unsigned short columns : {100, 50, 30, 20, 19}) {
        SCOPED_TRACE(columns);
        fs::remove(target_dir / "tool");
        const std::string terminal = test::run_on_terminal(arguments(), environment(), columns);
        ASSERT_EQ(test::read_file(target_dir / "tool"), body);
        std::size_t frames = 0;
        for (std::size_t at = terminal.find("\x1b[2K"); at != std::string::npos;
             at = terminal.find("\x1b[2K", at + 1)) {
            const std::size_t end = terminal.find_first_of("\r\n", at + 4);
            const std::string frame = terminal.substr(at + 4, end == std::string::npos ? end : end - at - 4);
            std::size_t width = 0;
            for (const char c : frame) {
                width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
            }
            EXPECT_LE(width, columns) << frame;
            ++frames;
        }
        if (columns >= 20) {
            EXPECT_GT(frames, 0u) << terminal;
        } else {
            EXPECT_EQ(frames, 0u) << terminal;
        }
    }
}

// ---- defaults a first definition relies on

TEST_F(SafetyEndToEnd, StripComponentsAndChecksumMayBeLeftOut) {
    server.serve("/t.tar.gz", test::gzip_compress(test::build_tar({test::file_entry("tool", body)})));
    write_definition("tool.toml",
                     fmt::format("source_url = \"{}\"\naction = \"tar\"\n[[members]]\nname = \"tool\"\n"
                                 "dest = \"tool\"\n",
                                 server.url("/t.tar.gz")));
    write_definition(
        "direct.toml",
        fmt::format("source_url = \"{}\"\naction = \"direct\"\ndest = \"direct\"\n", server.url("/tool")));
    const auto result = run({}, {{"QUARNEL_LOG", "info,quarnel::config=debug"}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::read_file(target_dir / "tool"), body);
    EXPECT_EQ(test::read_file(target_dir / "direct"), body);
    std::size_t warnings = 0;
    for (const auto& line : records(result.err)) {
        warnings += line.find("no checksum for key \"" + std::string(k_build_triple) +
                              "\" in definition; the "
                              "download's SHA-256 is " +
                              sha256_hex(body)) != std::string::npos
                        ? 1
                        : 0;
    }
    EXPECT_EQ(warnings, 2u) << result.err;
    // The debug form shows the defaults.
    EXPECT_NE(result.err.find("strip_components: 0,"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("checksum: ChecksumDefinition {"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("values: {},"), std::string::npos) << result.err;
}

} // namespace
} // namespace quarnel
