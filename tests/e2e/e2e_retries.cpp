#include "definition/build_triple.hpp"

#include "support/archive_builder.hpp"
#include "support/e2e.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EndToEnd;
using test::has_record;
using test::pattern_bytes;
using test::ServedFile;
using test::sha256_hex;
using test::stop_line;

const std::string k_stop_prefix = "quarnel: config file should process successfully: ";

// A response of a status alone, with optional headers.
test::HttpServer::Handler status_response(int status, httplib::Headers headers = {}) {
    return [status, headers](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        for (const auto& [name, value] : headers) {
            response.set_header(name, value);
        }
        response.set_content("error page", "text/plain");
    };
}

test::HttpServer::Handler body_response(std::string body) {
    return [body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/octet-stream");
    };
}

class RetriesEndToEnd : public EndToEnd {
protected:
    void define_direct(const std::string& path, const std::string& checksum, bool decompress = false) const {
        write_definition("tool.toml",
                         fmt::format("source_url = \"{}\"\naction = \"direct\"\ndest = \"tool\"\n{}perms = "
                                     "0o755\n\n[checksum.values]\n{} = \"{}\"\n",
                                     server.url(path), decompress ? "decompress = true\n" : "",
                                     k_build_triple, checksum));
    }

    // The retry records of a run, without their time stamps.
    static std::vector<std::string> retry_records(const std::string& err) {
        std::vector<std::string> found;
        for (const auto& record : test::records(err)) {
            if (record.find("WARN  quarnel::download] retrying ") != std::string::npos) {
                found.push_back(record);
            }
        }
        return found;
    }

    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    std::string body = pattern_bytes(100'000);
};

TEST_F(RetriesEndToEnd, AServerErrorThenSuccessInstallsAfterOneWarning) {
    server.serve_sequence("/tool", {status_response(503), body_response(body)});
    define_direct("/tool", sha256_hex(body));

    const auto result = run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::read_file(target_dir / "tool"), body);
    EXPECT_EQ(server.requests_for("/tool").size(), 2u);
    const auto warnings = retry_records(result.err);
    ASSERT_EQ(warnings.size(), 1u) << result.err;
    const std::string url = server.url("/tool");
    EXPECT_TRUE(warnings[0].starts_with("WARN  quarnel::download] retrying " + url + " in ")) << warnings[0];
    EXPECT_TRUE(
        warnings[0].ends_with(" s (attempt 2 of 3): HTTP status server error (503 Service Unavailable) "
                              "for url (" +
                              url + ")"))
        << warnings[0];
    EXPECT_TRUE(test::temp_files_in(home.path()).empty());
}

// A failure below HTTP (here a refused connection) may pass too.
TEST_F(RetriesEndToEnd, ARefusedConnectionIsRetried) {
    std::string url;
    {
        const test::HttpServer gone;
        url = gone.url("/tool");
    }
    write_definition("tool.toml",
                     fmt::format("source_url = \"{}\"\naction = \"direct\"\ndest = \"tool\"\n", url));
    const auto result = run({"--retries", "1"});
    EXPECT_EQ(result.status, 101);
    const auto warnings = retry_records(result.err);
    ASSERT_EQ(warnings.size(), 1u) << result.err;
    EXPECT_TRUE(contains(warnings[0], "(attempt 2 of 2): error sending request for url (" + url + ")"))
        << warnings[0];
    EXPECT_TRUE(
        contains(stop_line(result.err), k_stop_prefix + "\"error sending request for url (" + url + ")"))
        << result.err;
}

// The warning names the URL as every record does: without its secrets.
TEST_F(RetriesEndToEnd, RetryWarningsHideSecrets) {
    server.serve_sequence("/tool", {status_response(502), body_response(body)});
    define_direct("/tool?token=s3cr3t&v=1", sha256_hex(body));

    const auto result = run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(server.requests_for("/tool")[1].target, "/tool?token=s3cr3t&v=1");
    const auto warnings = retry_records(result.err);
    ASSERT_EQ(warnings.size(), 1u) << result.err;
    EXPECT_TRUE(contains(warnings[0], "retrying " + server.url("/tool?token=***&v=1") + " in "))
        << warnings[0];
    EXPECT_FALSE(contains(result.err, "s3cr3t")) << result.err;
}

// Every status and failure that may pass is tried again; the run ends well.
TEST_F(RetriesEndToEnd, EachPassingFailureIsRetried) {
    for (const int status : {408, 429, 500, 502, 504}) {
        SCOPED_TRACE(status);
        const std::string path = "/tool-" + std::to_string(status);
        server.serve_sequence(path, {status_response(status), body_response(body)});
        define_direct(path, sha256_hex(body));
        fs::remove(target_dir / "tool");
        const auto result = run();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(server.requests_for(path).size(), 2u);
        EXPECT_EQ(retry_records(result.err).size(), 1u) << result.err;
    }
}

TEST_F(RetriesEndToEnd, RetryAfterIsHonoured) {
    server.serve_sequence("/tool", {status_response(503, {{"Retry-After", "1"}}), body_response(body)});
    define_direct("/tool", sha256_hex(body));

    // The first wait is about 1 s anyway; 2 s is beyond its jitter, so only
    // Retry-After can have set it.
    server.serve_sequence("/slow", {status_response(429, {{"Retry-After", "2"}}), body_response(body)});

    const auto result = run();
    ASSERT_EQ(result.status, 0) << result.err;
    const auto requests = server.requests_for("/tool");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_GE(requests[1].received - requests[0].received, 950ms);
    const auto warnings = retry_records(result.err);
    ASSERT_EQ(warnings.size(), 1u) << result.err;
    EXPECT_TRUE(contains(warnings[0], " in 1.0 s (attempt 2 of 3)")) << warnings[0];

    define_direct("/slow", sha256_hex(body));
    fs::remove(target_dir / "tool");
    const auto slow = run();
    ASSERT_EQ(slow.status, 0) << slow.err;
    const auto slow_requests = server.requests_for("/slow");
    ASSERT_EQ(slow_requests.size(), 2u);
    EXPECT_GE(slow_requests[1].received - slow_requests[0].received, 1950ms);
    ASSERT_EQ(retry_records(slow.err).size(), 1u) << slow.err;
    EXPECT_TRUE(contains(retry_records(slow.err)[0], " in 2.0 s (attempt 2 of 3)")) << slow.err;
}

// Failures that another try would meet again stop at once, as they always did.
TEST_F(RetriesEndToEnd, PermanentFailuresAreNotRetried) {
    struct Case {
        const char* name;
        std::function<void()> set_up;
        test::Env env;
        std::string stop_part;
    };
    test::HttpServer secure(test::HttpServer::Scheme::https);
    secure.serve("/tool", body);
    const Case cases[] = {
        {"404",
         [this] { server.serve_status("/tool", 404); },
         {},
         "HTTP status client error (404 Not Found)"},
        {"403",
         [this] { server.serve_status("/tool", 403); },
         {},
         "HTTP status client error (403 Forbidden)"},
        {"checksum mismatch", [this] { server.serve("/tool", body + "x"); }, {}, "checksum mismatch for"},
        // The test CA is not trusted: verification fails.
        {"TLS verification",
         [this, &secure] {
             write_definition("tool.toml",
                              fmt::format("source_url = \"{}\"\naction = \"direct\"\ndest = \"tool\"\n",
                                          secure.url("/tool")));
         },
         {},
         "SSL certificate problem"},
        {"https to http redirect",
         [this, &secure] {
             secure.redirect("/tool", server.url("/tool"), 302);
             write_definition("tool.toml",
                              fmt::format("source_url = \"{}\"\naction = \"direct\"\ndest = \"tool\"\n",
                                          secure.url("/tool")));
         },
         {{"SSL_CERT_FILE", secure.ca_file().string()}},
         "refusing to follow a redirect from https to http"},
        {"bad URL",
         [this] {
             write_definition("tool.toml",
                              "source_url = \"ftp://127.0.0.1/tool\"\naction = \"direct\"\ndest = "
                              "\"tool\"\n");
         },
         {},
         "builder error for url (ftp://127.0.0.1/tool)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        define_direct("/tool", sha256_hex(body));
        c.set_up();
        const std::size_t before = server.request_count() + secure.request_count();
        const auto result = run({}, c.env);
        EXPECT_EQ(result.status, 101);
        EXPECT_TRUE(contains(stop_line(result.err), c.stop_part)) << result.err;
        EXPECT_TRUE(retry_records(result.err).empty()) << result.err;
        EXPECT_LE(server.request_count() + secure.request_count() - before, 1u);
        EXPECT_FALSE(fs::exists(target_dir / "tool"));
    }
}

TEST_F(RetriesEndToEnd, RetriesZeroMakesOneAttemptAndSpentTriesStopAsBefore) {
    server.serve_status("/tool", 503);
    define_direct("/tool", sha256_hex(body));
    const std::string expected_stop = k_stop_prefix +
                                      "\"HTTP status server error (503 Service Unavailable) for url (" +
                                      server.url("/tool") + ")\"";

    const auto once = run({"--retries", "0"});
    EXPECT_EQ(once.status, 101);
    EXPECT_EQ(stop_line(once.err), expected_stop);
    EXPECT_TRUE(retry_records(once.err).empty()) << once.err;
    EXPECT_EQ(server.requests_for("/tool").size(), 1u);

    const auto by_variable = run({}, {{"QUARNEL_RETRIES", "0"}});
    EXPECT_EQ(by_variable.status, 101);
    EXPECT_EQ(server.requests_for("/tool").size(), 2u);

    // The option wins over the variable.
    const auto spent = run({"--retries=1"}, {{"QUARNEL_RETRIES", "0"}});
    EXPECT_EQ(spent.status, 101);
    EXPECT_EQ(stop_line(spent.err), expected_stop);
    const auto warnings = retry_records(spent.err);
    ASSERT_EQ(warnings.size(), 1u) << spent.err;
    EXPECT_TRUE(contains(warnings[0], "(attempt 2 of 2)")) << warnings[0];
    EXPECT_EQ(server.requests_for("/tool").size(), 4u);
    EXPECT_FALSE(fs::exists(target_dir / "tool"));
    EXPECT_TRUE(test::temp_files_in(home.path()).empty());
}

TEST_F(RetriesEndToEnd, BadRetryCountsAreRefused) {
    const auto option = run({"--retries", "lots"});
    EXPECT_EQ(option.status, 2);
    EXPECT_TRUE(contains(option.err,
                         "error: invalid value 'lots' for '--retries <RETRIES>': expected a whole "
                         "number from 0 to 100"))
        << option.err;

    // The variable is refused as clearly as the option, before anything is fetched.
    server.serve_sequence("/tool", {status_response(503), body_response(body)});
    define_direct("/tool", sha256_hex(body));
    const auto variable = run({}, {{"QUARNEL_RETRIES", "-3"}});
    EXPECT_EQ(variable.status, 2) << variable.err;
    EXPECT_TRUE(contains(
        variable.err, "error: invalid value '-3' for QUARNEL_RETRIES: expected a whole number from 0 to 100"))
        << variable.err;
    EXPECT_TRUE(server.requests_for("/tool").empty());
}

// A body cut at 60% from a server that offers ranges with a strong validator:
// the retry asks for the rest only, and the file installed is the whole one.
TEST_F(RetriesEndToEnd, ACutBodyResumesWithARange) {
    struct Case {
        const char* name;
        httplib::Headers headers;
        std::string if_range;
    };
    const std::string date = "Tue, 15 Dec 2026 08:00:00 GMT";
    const Case cases[] = {
        {"strong ETag", {{"Accept-Ranges", "bytes"}, {"ETag", "\"v1-abc\""}}, "\"v1-abc\""},
        {"Last-Modified", {{"Accept-Ranges", "bytes"}, {"Last-Modified", date}}, date},
        {"weak ETag and Last-Modified",
         {{"Accept-Ranges", "bytes"}, {"ETag", "W/\"v1\""}, {"Last-Modified", date}},
         date},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/tool" + std::to_string(++round);
        server.serve_file(
            path,
            ServedFile{.body = body, .headers = c.headers, .ranges = true, .cut_at = 60'000, .cuts = 1});
        define_direct(path, sha256_hex(body));
        fs::remove(target_dir / "tool");

        const auto result = run();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(test::read_file(target_dir / "tool"), body);
        const auto requests = server.requests_for(path);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_FALSE(requests[0].has_header("Range"));
        EXPECT_EQ(requests[1].header("Range"), "bytes=60000-");
        EXPECT_EQ(requests[1].header("If-Range"), c.if_range);
        const auto warnings = retry_records(result.err);
        ASSERT_EQ(warnings.size(), 1u) << result.err;
        EXPECT_TRUE(contains(warnings[0], "retrying " + server.url(path) + " from byte 60000 in "))
            << warnings[0];
        EXPECT_TRUE(contains(warnings[0], "(attempt 2 of 3): request or response body error")) << warnings[0];
        EXPECT_TRUE(test::temp_files_in(home.path()).empty());
    }
}

// Without ranges on offer, or without a validator that pins the bytes, a
// retry asks for the whole file, and what it installs is the whole file.
TEST_F(RetriesEndToEnd, WithoutRangesOrValidatorsARetryStartsOver) {
    struct Case {
        const char* name;
        httplib::Headers headers;
        bool ranges;
        bool range_asked; // whether the retry asks for a range
    };
    const Case cases[] = {
        {"no validator", {{"Accept-Ranges", "bytes"}}, true, false},
        {"weak ETag only", {{"Accept-Ranges", "bytes"}, {"ETag", "W/\"v1\""}}, true, false},
        {"no Accept-Ranges", {{"ETag", "\"v1\""}}, true, false},
        {"Accept-Ranges none", {{"Accept-Ranges", "none"}, {"ETag", "\"v1\""}}, true, false},
        // Ranges are offered but the server answers the range with the whole
        // file (200): the file is emptied and hashed again from its start.
        {"range answered with 200", {{"Accept-Ranges", "bytes"}, {"ETag", "\"v1\""}}, false, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/tool" + std::to_string(++round);
        server.serve_file(
            path,
            ServedFile{.body = body, .headers = c.headers, .ranges = c.ranges, .cut_at = 60'000, .cuts = 1});
        define_direct(path, sha256_hex(body));
        fs::remove(target_dir / "tool");

        const auto result = run();
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(test::read_file(target_dir / "tool"), body);
        const auto requests = server.requests_for(path);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].has_header("Range"), c.range_asked);
        EXPECT_EQ(retry_records(result.err).size(), 1u) << result.err;
    }
}

// An archive is downloaded into a temporary file too: it resumes the same way.
TEST_F(RetriesEndToEnd, AnArchiveResumes) {
    const std::string program = test::pseudo_random_bytes(200'000, 3);
    const std::string archive =
        test::gzip_compress(test::build_tar({test::file_entry("tool-1.0/tool", program)}));
    server.serve_file("/tool.tar.gz", ServedFile{.body = archive,
                                                 .headers = {{"Accept-Ranges", "bytes"}, {"ETag", "\"a1\""}},
                                                 .ranges = true,
                                                 .cut_at = archive.size() * 6 / 10,
                                                 .cuts = 1});
    write_definition("tool.toml",
                     fmt::format("source_url = \"{}\"\naction = \"tar\"\nstrip_components = 1\n\n"
                                 "[[members]]\nname = \"tool\"\ndest = \"tool\"\nperms = 0o755\n"
                                 "[members.checksum.values]\n{} = \"{}\"\n",
                                 server.url("/tool.tar.gz"), k_build_triple, sha256_hex(program)));
    const auto result = run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::read_file(target_dir / "tool"), program);
    const auto requests = server.requests_for("/tool.tar.gz");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), fmt::format("bytes={}-", archive.size() * 6 / 10));
    EXPECT_TRUE(test::temp_files_in(home.path()).empty());
}

// A program decompressed while it downloads cannot take the rest of a stream
// that already went through the decoder: its retry starts over, whatever the
// server offers, and the program installed is whole.
TEST_F(RetriesEndToEnd, ADecompressedProgramStartsOver) {
    const std::string program = test::pseudo_random_bytes(300'000, 5);
    const std::string compressed = test::gzip_compress(program);
    server.serve_file("/tool.gz", ServedFile{.body = compressed,
                                             .headers = {{"Accept-Ranges", "bytes"}, {"ETag", "\"g1\""}},
                                             .ranges = true,
                                             .cut_at = compressed.size() * 6 / 10,
                                             .cuts = 1});
    define_direct("/tool.gz", sha256_hex(program), true);
    const auto result = run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::read_file(target_dir / "tool"), program);
    const auto requests = server.requests_for("/tool.gz");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].has_header("Range"));
    const auto warnings = retry_records(result.err);
    ASSERT_EQ(warnings.size(), 1u) << result.err;
    EXPECT_FALSE(contains(warnings[0], "from byte")) << warnings[0];
    EXPECT_TRUE(test::temp_files_in(home.path()).empty());
}

} // namespace
} // namespace quarnel
