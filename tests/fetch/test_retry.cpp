/*
 * Tests the retry and resume rules of the HTTP download: which statuses and curl codes may pass on
 * a later try, how Retry-After and Content-Range are read, and how long to wait between tries.
 * ResumeTest then runs download_to_stream against a local server that answers each request to a
 * path with the next handler of a scripted sequence. It checks the file, the digest the
 * TrailingSha256 hasher gives for it, and the Range and If-Range headers each try sent. A cut body
 * is resumed from where it stopped, and an answer that does not fit the range asked for makes the
 * download start over.
 */
#include "base/fd.hpp"
#include "base/sha256.hpp"
#include "fetch/http.hpp"

#include "support/archive_builder.hpp"
#include "support/env.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace quarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fetch::HttpOptions;
using test::HttpServer;
using test::pattern_bytes;
using test::sha256_hex;
using test::TempDir;

// In this table, timeouts, rate limits and the 500, 502, 503 and 504 server errors may pass; the
// other client errors, the other 5xx codes listed, and success or redirect codes do not.
TEST(RetryClassification, StatusesThatMayPass) {
    struct Case {
        long status;
        bool may_pass;
    };
    const Case cases[] = {
        {408, true},  {429, true},  {500, true},  {502, true},  {503, true},  {504, true},
        {400, false}, {401, false}, {403, false}, {404, false}, {410, false}, {416, false},
        {501, false}, {505, false}, {507, false}, {200, false}, {302, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fetch::status_may_pass(c.status), c.may_pass) << c.status;
    }
}

// Here, resolution, connection, timeout and broken-transfer codes may pass; certificate, URL,
// protocol, redirect-loop, local write, callback-abort and out-of-memory codes do not.
TEST(RetryClassification, TransferCodesThatMayPass) {
    struct Case {
        CURLcode code;
        bool may_pass;
    };
    const Case cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, true},
        {CURLE_COULDNT_RESOLVE_PROXY, true},
        {CURLE_COULDNT_CONNECT, true},
        {CURLE_OPERATION_TIMEDOUT, true},
        {CURLE_PARTIAL_FILE, true},
        {CURLE_RECV_ERROR, true},
        {CURLE_SEND_ERROR, true},
        {CURLE_GOT_NOTHING, true},
        {CURLE_HTTP2_STREAM, true},
        {CURLE_PEER_FAILED_VERIFICATION, false},
        {CURLE_SSL_CACERT_BADFILE, false},
        {CURLE_URL_MALFORMAT, false},
        {CURLE_UNSUPPORTED_PROTOCOL, false},
        {CURLE_TOO_MANY_REDIRECTS, false},
        {CURLE_WRITE_ERROR, false},
        {CURLE_ABORTED_BY_CALLBACK, false},
        {CURLE_OUT_OF_MEMORY, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fetch::transfer_code_may_pass(c.code), c.may_pass) << curl_easy_strerror(c.code);
    }
}

// The value is either whole seconds, with surrounding spaces allowed, or a date in any of the
// three HTTP date forms, read against now; anything with a sign, a fraction or extra words gives
// no value.
TEST(RetryAfter, SecondsOrAnHttpDate) {
    // Tue, 15 Dec 2026 08:00:00 GMT
    const std::time_t now = 1'797'321'600;
    struct Case {
        std::string value;
        std::optional<long> seconds;
    };
    const Case cases[] = {
        {"0", 0},
        {"1", 1},
        {" 120 ", 120},
        {"86400", 86'400},
        // Beyond a day is as long as a day; the wait is capped far below anyway.
        {"999999999999999999999999", 86'400},
        {"Tue, 15 Dec 2026 08:00:30 GMT", 30},
        {"Tuesday, 15-Dec-26 08:01:00 GMT", 60},
        {"Tue Dec 15 08:00:05 2026", 5},
        // A date that has passed asks for no wait.
        {"Mon, 14 Dec 2026 08:00:00 GMT", 0},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"+3", std::nullopt},
        {"soon", std::nullopt},
        {"3 seconds", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = fetch::parse_retry_after(c.value, now);
        if (c.seconds) {
            ASSERT_TRUE(parsed) << c.value;
            EXPECT_EQ(parsed->count(), *c.seconds) << c.value;
        } else {
            // The message, and so parsed->count(), is built only when the expectation fails, that
            // is when parsed holds a value.
            EXPECT_FALSE(parsed) << c.value << " gave " << parsed->count();
        }
    }
}

// Accepted only when the range starts at the offset, ends at the last byte of the whole, and the
// whole is that size or "*"; the unit is matched without case, and a number too large to hold, a
// missing part or trailing text is refused.
TEST(ContentRange, MustStartAtTheOffsetAskedFor) {
    struct Case {
        std::string value;
        std::uint64_t offset;
        bool accepted;
    };
    const Case cases[] = {
        {"bytes 60000-99999/100000", 60'000, true},
        {"bytes 60000-99999/*", 60'000, true},
        {"BYTES 5-5/6", 5, true},
        {"bytes 0-99999/100000", 60'000, false},
        {"bytes 60001-99999/100000", 60'000, false},
        {"bytes 60000-99999/99999", 60'000, false},  // ends beyond the whole
        {"bytes 60000-99998/100000", 60'000, false}, // stops before the end
        {"bytes 60000-59999/100000", 60'000, false},
        {"bytes 60000-/100000", 60'000, false},
        {"bytes */100000", 60'000, false},
        {"bytes 60000-99999", 60'000, false},
        {"items 60000-99999/100000", 60'000, false},
        {"bytes -60000-99999/100000", 60'000, false},
        {"bytes 60000-99999/100000x", 60'000, false},
        {"bytes 99999999999999999999-1/2", 60'000, false},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fetch::content_range_starts_at(c.value, c.offset), c.accepted) << c.value;
    }
}

// Without Retry-After, the wait is the base doubled per retry and scaled by 1 + jitter, with
// jitter held to ±0.2: retry 2 with -0.2 gives 2000 × 0.8 = 1600 ms, and retry 6 gives 32000 ms,
// held to 30000. A Retry-After is used as it is, with no jitter, under the same 30 s cap.
TEST(RetryDelay, DoublesWithJitterAndFollowsRetryAfterUpToTheCap) {
    struct Case {
        unsigned retry;
        std::optional<std::chrono::seconds> retry_after;
        double jitter;
        std::chrono::milliseconds expected;
    };
    const Case cases[] = {
        {1, std::nullopt, 0, 1000ms},
        {2, std::nullopt, 0, 2000ms},
        {3, std::nullopt, 0, 4000ms},
        {1, std::nullopt, 0.2, 1200ms},
        {2, std::nullopt, -0.2, 1600ms},
        {1, std::nullopt, 5, 1200ms}, // jitter beyond ±0.2 is held to it
        {6, std::nullopt, 0, 30'000ms},
        {200, std::nullopt, 0.2, 30'000ms},
        {1, 7s, 0.2, 7000ms},
        {3, 0s, 0, 0ms},
        {1, 3600s, 0, 30'000ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fetch::retry_delay(c.retry, 1000ms, c.retry_after, c.jitter), c.expected)
            << c.retry << " " << c.jitter;
    }
}

// A response that declares all of `body` but sends only its first `cut`
// bytes, then drops the connection.
HttpServer::Handler cut_response(std::string body, std::size_t cut, httplib::Headers headers) {
    // The provider is asked for data from offset: it writes everything up to cut in one call, and
    // at offset cut it returns false, which ends the response short of its declared length.
    return [body, cut, headers](const httplib::Request&, httplib::Response& response) {
        for (const auto& [name, value] : headers) {
            response.set_header(name, value);
        }
        response.set_content_provider(body.size(), "application/octet-stream",
                                      [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          return offset < cut &&
                                                 sink.write(body.data() + offset, cut - offset);
                                      });
    };
}

// A 206 with the given Content-Range and body, chunked so that the server
// library does not cut it to the Range asked for by itself.
HttpServer::Handler partial_response(std::string content_range, std::string body) {
    // Only the first call writes; the body goes out whole and the chunked stream is then closed.
    return [content_range, body](const httplib::Request&, httplib::Response& response) {
        response.status = 206;
        response.set_header("Content-Range", content_range);
        response.set_chunked_content_provider("application/octet-stream",
                                              [body](std::size_t offset, httplib::DataSink& sink) {
                                                  if (offset == 0 && !sink.write(body.data(), body.size())) {
                                                      return false;
                                                  }
                                                  sink.done();
                                                  return true;
                                              });
    };
}

// No body is sent, so a failure here comes before any body bytes.
HttpServer::Handler status_response(int status) {
    return [status](const httplib::Request&, httplib::Response& response) { response.status = status; };
}

class ResumeTest : public ::testing::Test {
protected:
    struct Fetched {
        Result<std::uint64_t> result;
        std::string content;
        std::string digest; // of what the hasher was told, read back behind the writer
    };

    // Each call truncates dir/out and downloads into it from the start, with a TrailingSha256 on
    // the same descriptor; the digest is finished for the size the file holds afterwards and is
    // empty if hashing failed.
    Fetched fetch(const std::string& path) {
        const fs::path file = dir / "out";
        Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd);
        TrailingSha256 hasher(fd.get());
        auto result = fetch::download_to_stream(server.url(path), fd.get(), &hasher, options);
        std::string content = test::read_file(file);
        const auto digest = hasher.finish(content.size());
        EXPECT_TRUE(digest) << digest.error();
        return {std::move(result), std::move(content), digest ? to_hex(*digest) : ""};
    }

    test::NoProxyEnv no_proxy;
    HttpServer server;
    TempDir dir;
    // Short timeouts and a 10 ms retry delay keep failing tries quick; three retries allow up to
    // four requests.
    HttpOptions options{.head_timeout = 2000ms, .read_timeout = 2000ms, .retries = 3, .retry_delay = 10ms};
    std::string body = pattern_bytes(100'000);
    // The ETag is what the resumed request should send back in If-Range.
    httplib::Headers ranges = {{"Accept-Ranges", "bytes"}, {"ETag", "\"e1\""}};
    // The rest of body after the 60000 bytes that cut_response sends.
    std::string rest_range = "bytes 60000-99999/100000";
};

// The first answer stops at 60000 bytes; the second try asks for the rest with the first answer's
// ETag, and the result counts all 100000 bytes.
TEST_F(ResumeTest, ContinuesWhereTheBodyWasCut) {
    server.serve_sequence(
        "/f", {cut_response(body, 60'000, ranges), partial_response(rest_range, body.substr(60'000))});
    const auto fetched = fetch("/f");
    ASSERT_TRUE(fetched.result) << fetched.result.error();
    EXPECT_EQ(*fetched.result, body.size());
    EXPECT_EQ(fetched.content, body);
    EXPECT_EQ(fetched.digest, sha256_hex(body));
    const auto requests = server.requests_for("/f");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=60000-");
    EXPECT_EQ(requests[1].header("If-Range"), "\"e1\"");
}

// Whatever goes wrong with the resumed request, the file ends up whole and
// its digest is that of the whole file, never of a splice. The file changed
// on the server meanwhile, so a splice of old and new bytes would show.
TEST_F(ResumeTest, AnUnfitAnswerToTheRangeStartsOver) {
    // The changed file is 120000 bytes, so any leftover of the old 100000 would show in both
    // content and digest.
    const std::string changed = test::pseudo_random_bytes(120'000, 9);
    struct Case {
        const char* name;
        HttpServer::Handler answer;
        std::size_t requests;
        bool last_asks_range;
    };
    // Every case but 200 is refused as an answer to the range; the try after it asks without Range
    // and gets the changed file, so three requests are made and the last has no Range header.
    const Case cases[] = {
        // The whole file again: emptied and hashed from the start in the same try.
        {"200",
         [&changed](const httplib::Request&, httplib::Response& response) {
             response.status = 200; // the library's own choice for a ranged request is 206
             response.set_chunked_content_provider("application/octet-stream",
                                                   [&changed](std::size_t offset, httplib::DataSink& sink) {
                                                       if (offset == 0) {
                                                           sink.write(changed.data(), changed.size());
                                                       }
                                                       sink.done();
                                                       return true;
                                                   });
         },
         2, true},
        {"206 from elsewhere", partial_response("bytes 0-99999/100000", body), 3, false},
        {"206 from later", partial_response("bytes 60001-99999/100000", body.substr(60'001)), 3, false},
        {"206 without Content-Range", partial_response("", body.substr(60'000)), 3, false},
        {"416", status_response(416), 3, false},
    };
    // A fresh path per case keeps each case's handler sequence and request log apart.
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/f" + std::to_string(++round);
        server.serve_sequence(path, {cut_response(body, 60'000, ranges), c.answer,
                                     [&changed](const httplib::Request&, httplib::Response& response) {
                                         response.set_content(changed, "application/octet-stream");
                                     }});
        const auto fetched = fetch(path);
        ASSERT_TRUE(fetched.result) << fetched.result.error();
        EXPECT_EQ(fetched.content, changed);
        EXPECT_EQ(fetched.digest, sha256_hex(changed));
        const auto requests = server.requests_for(path);
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(requests.back().has_header("Range"), c.last_asks_range);
    }
}

// A try that fails before any body leaves the file as it was: the next one
// may still ask for the rest.
TEST_F(ResumeTest, AFailureBeforeTheBodyKeepsTheResumePoint) {
    // The 503 sends no body, so the file still holds the first 60000 bytes and the third try asks
    // for the same range again.
    server.serve_sequence("/f", {cut_response(body, 60'000, ranges), status_response(503),
                                 partial_response(rest_range, body.substr(60'000))});
    const auto fetched = fetch("/f");
    ASSERT_TRUE(fetched.result) << fetched.result.error();
    EXPECT_EQ(fetched.content, body);
    EXPECT_EQ(fetched.digest, sha256_hex(body));
    const auto requests = server.requests_for("/f");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=60000-");
    EXPECT_EQ(requests[2].header("Range"), "bytes=60000-");
}

// Two retries make three requests in all; the error reported is the last 503, and the file stays
// empty since none of them sent a body.
TEST_F(ResumeTest, SpentTriesGiveTheLastFailure) {
    server.serve_status("/f", 503);
    options.retries = 2;
    const auto fetched = fetch("/f");
    ASSERT_FALSE(fetched.result);
    EXPECT_EQ(fetched.result.error(),
              "HTTP status server error (503 Service Unavailable) for url (" + server.url("/f") + ")");
    EXPECT_EQ(server.requests_for("/f").size(), 3u);
    EXPECT_EQ(fetched.content, "");
}

// Bytes sent down a pipe cannot be taken back: one try only.
TEST_F(ResumeTest, APipeGetsOneTry) {
    // The 503 would be retried for a file, but with the write end of a pipe and no hasher only one
    // request is made.
    server.serve_status("/f", 503);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const Fd read_end(ends[0]);
    const Fd write_end(ends[1]);
    const auto result = fetch::download_to_stream(server.url("/f"), write_end.get(), nullptr, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(server.requests_for("/f").size(), 1u);
}

} // namespace
} // namespace quarnel
