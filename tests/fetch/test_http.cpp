/*
 * Tests download_to_stream against a local HttpServer. They cover the body bytes written to a file
 * descriptor and fed to an optional hasher, the request that is sent, and the error texts for HTTP
 * statuses, redirects, disallowed schemes, refused connections, stalls, a minimum rate, short
 * bodies and write failures. They also cover which CA store and proxy the environment selects.
 * StreamTest::fetch truncates one output file, streams into it with a TrailingSha256 hasher on the
 * same descriptor, then reads the file back and finishes the digest. That lets each case compare
 * the returned byte count, the file and the streamed hash. The https and proxy tests build their
 * own servers and descriptors, and they pass a null hasher.
 */
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/sha256.hpp"
#include "fetch/http.hpp"

#include "support/env.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quarnel {
namespace {

using test::pattern_bytes;
using test::sha256_hex;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fetch::download_to_stream;
using fetch::HttpOptions;
using test::HttpServer;
using test::ScopedEnv;
using test::TempDir;

// Tests run the transfer with short timeouts so that stalls fail fast.
const HttpOptions k_fast{.head_timeout = 1000ms, .read_timeout = 1000ms};

class StreamTest : public ::testing::Test {
protected:
    // result holds the byte count or the error text. content is whatever the file holds after the
    // call, so it also shows what a failed download left behind.
    struct Fetched {
        Result<std::uint64_t> result;
        std::string content;
        std::string digest; // SHA-256 fed while streaming
    };

    Fetched fetch(const std::string& url, const HttpOptions& options = k_fast) {
        const fs::path path = dir / "out";
        // O_TRUNC starts every fetch from an empty file, so content reflects only this download.
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd);
        // The hasher is bound to the same descriptor that download_to_stream writes to.
        TrailingSha256 hasher(fd.get());
        auto result = download_to_stream(url, fd.get(), &hasher, options);
        std::string content = test::read_file(path);
        // finish is given the size of the file as read back. On failure digest becomes "", which
        // makes a later comparison fail rather than dereference an error.
        const auto digest = hasher.finish(content.size());
        EXPECT_TRUE(digest) << digest.error();
        return {std::move(result), std::move(content), digest ? to_hex(*digest) : ""};
    }

    test::NoProxyEnv no_proxy;
    HttpServer server;
    TempDir dir;
};

// Every case must return the body size as its count and must match the body both in the file and
// in the streamed digest.
TEST_F(StreamTest, WritesTheBodyAsReceived) {
    const std::string big = pattern_bytes(100'000);
    server.serve("/big", big);
    server.serve("/empty", "");
    // Chunked framing must be removed: the expected file is the plain concatenation of the four
    // pieces.
    server.serve_chunked("/chunked", {"first ", "second ", pattern_bytes(20'000), "end"});
    // Content-Encoding is not undone: the bytes are the file.
    server.serve("/encoded", "\x1f\x8b not really gzip", 200, {{"Content-Encoding", "gzip"}});
    // A single 301 is followed to /big.
    server.redirect("/moved", "/big", 301);
    // /ten0 through /ten9 make exactly ten 302 hops, the last to /empty. Ten hops succeed here,
    // while eleven fail in RedirectChainsAreLimitedToTen.
    for (int i = 0; i < 10; ++i) {
        server.redirect("/ten" + std::to_string(i), i == 9 ? "/empty" : "/ten" + std::to_string(i + 1), 302);
    }

    struct Case {
        std::string path;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/big", big},
        {"/empty", ""},
        {"/chunked", "first second " + pattern_bytes(20'000) + "end"},
        {"/encoded", "\x1f\x8b not really gzip"},
        {"/moved", big},
        {"/ten0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto fetched = fetch(server.url(c.path));
        ASSERT_TRUE(fetched.result) << fetched.result.error();
        EXPECT_EQ(*fetched.result, c.body.size());
        EXPECT_EQ(fetched.content, c.body);
        EXPECT_EQ(fetched.digest, sha256_hex(c.body));
    }
}

TEST_F(StreamTest, SendsAPlainGetWithAcceptAndUserAgentAndNothingElse) {
    server.serve("/file", "x");
    // The query, with its percent escape, must reach the server unchanged as the request target.
    const auto fetched = fetch(server.url("/file?name=a%20b&x=1"));
    ASSERT_TRUE(fetched.result) << fetched.result.error();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/file?name=a%20b&x=1");
    EXPECT_EQ(request.version, "HTTP/1.1");
    // Exactly one accept header, so any default the client adds must not duplicate it.
    EXPECT_EQ(request.headers.count("accept"), 1u);
    EXPECT_EQ(request.header("accept"), "*/*");
    // Some servers refuse requests that do not say who they are.
    EXPECT_EQ(request.headers.count("user-agent"), 1u);
    // The expected value joins "quarnel/" with the QUARNEL_VERSION macro by literal concatenation.
    EXPECT_EQ(request.header("user-agent"), "quarnel/" QUARNEL_VERSION);
    // No accept-encoding is sent, which fits the /encoded case writing its bytes as received.
    EXPECT_FALSE(request.has_header("accept-encoding"));
}

TEST_F(StreamTest, ErrorStatusesFailWithoutWritingTheErrorPage) {
    server.serve("/missing", "<html>not here</html>", 404);
    server.serve("/busy", "try later", 503);
    // 418 and 599 have no common reason handling: 418 still gets its phrase, and 599 shows
    // "<unknown status code>". The class word follows the number range, 4xx client and 5xx server.
    server.serve("/teapot", "", 418);
    server.serve("/odd", "", 599);
    // The redirect is followed, and the error names the final URL, /missing, not the requested
    // one.
    server.redirect("/gone-after-redirect", "/missing");
    struct Case {
        std::string path;
        std::string text; // {url} is the requested URL
    };
    const std::vector<Case> cases = {
        {"/missing", "HTTP status client error (404 Not Found) for url ({url})"},
        {"/busy", "HTTP status server error (503 Service Unavailable) for url ({url})"},
        {"/teapot", "HTTP status client error (418 I'm a teapot) for url ({url})"},
        {"/odd", "HTTP status server error (599 <unknown status code>) for url ({url})"},
        {"/gone-after-redirect", "HTTP status client error (404 Not Found) for url ({final})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto fetched = fetch(server.url(c.path));
        ASSERT_FALSE(fetched.result);
        // The braces are escaped in the regex. {url} becomes the requested URL and {final} becomes
        // the /missing URL.
        std::string expected = std::regex_replace(c.text, std::regex(R"(\{url\})"), server.url(c.path));
        expected = std::regex_replace(expected, std::regex(R"(\{final\})"), server.url("/missing"));
        EXPECT_EQ(fetched.result.error(), expected);
        // An error status writes nothing: the error page never reaches the file.
        EXPECT_EQ(fetched.content, "");
    }
}

TEST_F(StreamTest, RedirectChainsAreLimitedToTen) {
    // /r0 through /r10 make eleven hops. The eleventh is refused, so /r11 is never requested.
    for (int i = 0; i < 11; ++i) {
        server.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1), 302);
    }
    server.serve("/r11", "never reached");
    const auto fetched = fetch(server.url("/r0"));
    ASSERT_FALSE(fetched.result);
    EXPECT_TRUE(fetched.result.error().starts_with("error following redirect for url ("))
        << fetched.result.error();
    EXPECT_EQ(server.requests_for("/r11").size(), 0u);
    EXPECT_EQ(fetched.content, "");
}

TEST_F(StreamTest, OnlyHttpAndHttpsAreFetched) {
    // None of these is an http or https URL. Each fails with a "builder error" text before any
    // connection is made.
    for (const std::string url : {"ftp://127.0.0.1/file", "file:///etc/hostname", "not a url",
                                  "http//missing-colon", "gopher://127.0.0.1/x"}) {
        SCOPED_TRACE(url);
        const auto fetched = fetch(url);
        ASSERT_FALSE(fetched.result);
        EXPECT_TRUE(fetched.result.error().starts_with("builder error")) << fetched.result.error();
    }
    // Redirects are held to the same rule.
    server.redirect("/to-file", "file:///etc/hostname");
    server.redirect("/to-ftp", "ftp://127.0.0.1/file");
    for (const std::string path : {"/to-file", "/to-ftp"}) {
        SCOPED_TRACE(path);
        const auto fetched = fetch(server.url(path));
        ASSERT_FALSE(fetched.result);
        EXPECT_TRUE(fetched.result.error().starts_with("error following redirect for url ("))
            << fetched.result.error();
        EXPECT_EQ(fetched.content, "");
    }
}

TEST_F(StreamTest, ConnectionFailureIsASendError) {
    int closed_port = 0;
    {
        // The port was bound by a server that is destroyed at the brace, so connecting to it is
        // expected to be refused.
        HttpServer gone;
        closed_port = gone.port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/file";
    const auto fetched = fetch(url);
    ASSERT_FALSE(fetched.result);
    EXPECT_TRUE(fetched.result.error().starts_with("error sending request for url (" + url + "): "))
        << fetched.result.error();
}

TEST_F(StreamTest, StallBeforeTheHeadTimesOut) {
    // The head never comes within the 1000 ms head timeout. release is called afterwards to end
    // the stall the server is holding.
    server.serve_stalling_head("/slow-head", "late");
    const auto fetched = fetch(server.url("/slow-head"));
    ASSERT_FALSE(fetched.result);
    EXPECT_EQ(fetched.result.error(),
              "error sending request for url (" + server.url("/slow-head") + "): operation timed out");
    server.release();
}

TEST_F(StreamTest, StallInTheBodyTimesOutAndKeepsWhatArrived) {
    const std::string head = pattern_bytes(3000);
    // 3000 bytes arrive, then the server waits 5000 ms, longer than the 1000 ms read timeout. The
    // bytes that arrived stay in the file.
    server.serve_stalling_body("/slow-body", head, 5000);
    const auto fetched = fetch(server.url("/slow-body"));
    ASSERT_FALSE(fetched.result);
    EXPECT_EQ(fetched.result.error(), "request or response body error for url (" + server.url("/slow-body") +
                                          "): operation timed out");
    EXPECT_EQ(fetched.content, head);
    server.release();
}

// The read timeout bounds each silence, not the whole body: a slow but steady
// server must be read to the end however long that takes.
TEST_F(StreamTest, SteadyTrickleOutlastsTheReadTimeout) {
    constexpr int k_chunks = 10;
    const std::string piece = pattern_bytes(100);
    // piece is captured by value, because the provider runs on the server's thread after the
    // handler returns.
    server.on("/trickle", [piece](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream",
                                              [piece](std::size_t, httplib::DataSink& sink) {
                                                  for (int i = 0; i < k_chunks; ++i) {
                                                      if (i > 0) {
                                                          // Each 300 ms gap stays under the 1000 ms read
                                                          // timeout, so no single silence trips it.
                                                          std::this_thread::sleep_for(300ms);
                                                      }
                                                      // write returns false once the client is gone.
                                                      // Returning false then stops the provider.
                                                      if (!sink.write(piece.data(), piece.size())) {
                                                          return false;
                                                      }
                                                  }
                                                  // done ends the chunked body, so the client sees a
                                                  // complete response.
                                                  sink.done();
                                                  return true;
                                              });
    });
    std::string whole;
    for (int i = 0; i < k_chunks; ++i) {
        whole += piece;
    }
    // 2.7 s of body against a 1 s read timeout.
    const auto fetched = fetch(server.url("/trickle"), {.head_timeout = 5000ms, .read_timeout = 1000ms});
    ASSERT_TRUE(fetched.result) << fetched.result.error();
    EXPECT_EQ(*fetched.result, whole.size());
    EXPECT_EQ(fetched.content, whole);
    EXPECT_EQ(fetched.digest, sha256_hex(whole));
}

// A server that keeps sending a byte now and then never trips the read
// timeout; the minimum rate ends it, and what arrived stays.
TEST_F(StreamTest, CrawlingBodyFailsLikeATimeout) {
    server.on("/crawl", [this](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
                // 10 bytes every 100 ms: 100 B/s, for at most 10 s.
                for (int i = 0; i < 100; ++i) {
                    // wait_for_release also ends the loop early once release is called, so the
                    // handler does not run all 100 rounds after the client has given up.
                    if (!sink.write("0123456789", 10) || server.wait_for_release(100ms)) {
                        return false;
                    }
                }
                sink.done();
                return true;
            });
    });
    const auto started = std::chrono::steady_clock::now();
    // At 100 B/s the 1.5 s window sees about 150 bytes, against the 1500 that 1000 B/s requires,
    // so the rate check fails long before the 10 s body ends.
    const auto fetched =
        fetch(server.url("/crawl"),
              {.head_timeout = 5000ms, .read_timeout = 1000ms, .min_rate = 1000, .min_rate_window = 1500ms});
    // Release before the asserts, so the crawling handler stops even if an ASSERT returns early.
    server.release();
    ASSERT_FALSE(fetched.result);
    EXPECT_EQ(fetched.result.error(), "request or response body error for url (" + server.url("/crawl") +
                                          "): operation timed out: less than 1000 bytes per second over "
                                          "1.5 s");
    // 8 s is well under the 10 s the full crawl would take, which shows the rate check ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_FALSE(fetched.content.empty());
    // The server writes 10 bytes at a time. The file is expected to hold whole writes only.
    EXPECT_EQ(fetched.content.size() % 10, 0u);
}

// Without a Location there is nowhere to go: a 3xx answer is the response, and
// its body is what was asked for.
TEST_F(StreamTest, RedirectStatusWithoutLocationIsTheFinalResponse) {
    struct Case {
        std::string path;
        int status;
        httplib::Headers headers;
    };
    const std::vector<Case> cases = {
        {"/multiple-choices", 300, {}},
        {"/moved", 301, {}},
        {"/found", 302, {}},
        {"/see-other", 303, {}},
        {"/temporary", 307, {}},
        {"/permanent", 308, {}},
        // Only a header named Location counts.
        {"/content-location", 302, {{"Content-Location", "/elsewhere"}}},
    };
    // /elsewhere has its own body, so following Content-Location by mistake would be visible in
    // the content.
    server.serve("/elsewhere", "wrong file");
    for (const auto& c : cases) {
        server.serve(c.path, "body of " + c.path, c.status, c.headers);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string body = "body of " + c.path;
        const auto fetched = fetch(server.url(c.path));
        ASSERT_TRUE(fetched.result) << fetched.result.error();
        EXPECT_EQ(*fetched.result, body.size());
        EXPECT_EQ(fetched.content, body);
        EXPECT_EQ(fetched.digest, sha256_hex(body));
    }
    // One request per case proves no 3xx answer was followed anywhere.
    EXPECT_EQ(server.request_count(), cases.size());
    EXPECT_TRUE(server.requests_for("/elsewhere").empty());
}

TEST_F(StreamTest, BodyCutShortIsABodyError) {
    server.on("/cut", [](const httplib::Request&, httplib::Response& response) {
        // The response declares 1000 bytes but sends only 7 before the provider fails. The client
        // must report the missing rest as a body error.
        response.set_content_provider(1000, "application/octet-stream",
                                      [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset == 0) {
                                              return sink.write("partial", 7);
                                          }
                                          return false; // closes the connection early
                                      });
    });
    const auto fetched = fetch(server.url("/cut"));
    ASSERT_FALSE(fetched.result);
    EXPECT_TRUE(fetched.result.error().starts_with("request or response body error for url (" +
                                                   server.url("/cut") + "): "))
        << fetched.result.error();
}

TEST_F(StreamTest, WriteFailureGivesTheSystemText) {
    server.serve("/file", pattern_bytes(10'000));
    // Every write to /dev/full fails with ENOSPC. The error must be exactly the system text for
    // that errno, and a null hasher is allowed.
    Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    const auto result = download_to_stream(server.url("/file"), full.get(), nullptr, k_fast);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), os_error_text(ENOSPC));
}

TEST(StreamHttpsTest, TrustsTheStoreNamedBySslCertFile) {
    test::NoProxyEnv no_proxy;
    HttpServer server(HttpServer::Scheme::https);
    server.serve("/secure", "secret bytes");
    TempDir dir;
    const fs::path out = dir / "out";
    Fd fd(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    {
        // Trust comes only from the server's CA file. SSL_CERT_DIR is given no value, and both
        // ScopedEnv objects end at the brace.
        ScopedEnv file("SSL_CERT_FILE", server.ca_file().string());
        ScopedEnv path("SSL_CERT_DIR", std::nullopt);
        // The same descriptor is reused without truncation in all three blocks. Only the first
        // block checks the file, because the later ones must fail.
        const auto result = download_to_stream(server.url("/secure"), fd.get(), nullptr, k_fast);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(test::read_file(out), "secret bytes");
    }
    {
        // The system store does not know the test CA.
        ScopedEnv file("SSL_CERT_FILE", std::nullopt);
        ScopedEnv path("SSL_CERT_DIR", std::nullopt);
        const auto result = download_to_stream(server.url("/secure"), fd.get(), nullptr, k_fast);
        ASSERT_FALSE(result);
        EXPECT_TRUE(
            result.error().starts_with("error sending request for url (" + server.url("/secure") + "): "))
            << result.error();
    }
    {
        // SSL_CERT_DIR alone replaces the store too: an empty folder trusts nothing.
        ScopedEnv file("SSL_CERT_FILE", std::nullopt);
        ScopedEnv path("SSL_CERT_DIR", dir.path().string());
        const auto result = download_to_stream(server.url("/secure"), fd.get(), nullptr, k_fast);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("error sending request")) << result.error();
    }
}

// An https download never continues over plain http: a checksum-less
// definition would install whatever a machine on the path sent.
TEST(StreamHttpsTest, RedirectFromHttpsToHttpIsRefused) {
    test::NoProxyEnv no_proxy;
    HttpServer secure(HttpServer::Scheme::https);
    HttpServer plain;
    plain.serve("/tool", "plain bytes");
    secure.serve("/tool", "secure bytes");
    secure.redirect("/down", plain.url("/tool"), 302);
    // An upper-case HTTP scheme still counts as plain http and is refused the same way.
    secure.redirect("/DOWN", "HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/tool", 301);
    // A relative redirect and a scheme-relative one both stay on https and succeed.
    secure.redirect("/relative", "/tool", 302);
    secure.redirect("/scheme-relative", "//127.0.0.1:" + std::to_string(secure.port()) + "/tool", 302);
    TempDir dir;
    const fs::path out = dir / "out";
    ScopedEnv file("SSL_CERT_FILE", secure.ca_file().string());
    ScopedEnv path("SSL_CERT_DIR", std::nullopt);
    for (const std::string route : {"/down", "/DOWN"}) {
        SCOPED_TRACE(route);
        // Each route opens a freshly truncated file, so an empty result means this route wrote
        // nothing.
        Fd fd(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const auto result = download_to_stream(secure.url(route), fd.get(), nullptr, k_fast);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("error following redirect for url (" + secure.url(route) +
                                               "): refusing to follow a redirect from https to http ("))
            << result.error();
        EXPECT_EQ(test::read_file(out), "");
    }
    // The refusal happens before any connection: the plain server never sees a request.
    EXPECT_EQ(plain.request_count(), 0u);
    for (const std::string route : {"/relative", "/scheme-relative"}) {
        SCOPED_TRACE(route);
        Fd fd(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const auto result = download_to_stream(secure.url(route), fd.get(), nullptr, k_fast);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(test::read_file(out), "secure bytes");
    }
}

TEST(StreamProxyTest, UpperCaseHttpProxyIsHonouredForHttp) {
    test::NoProxyEnv clean;
    HttpServer proxy;
    // The proxy answers every request, including absolute-form targets that match no served path.
    proxy.on_unmatched([](const httplib::Request&, httplib::Response& response) {
        response.set_content("via proxy", "application/octet-stream");
    });
    HttpServer direct;
    direct.serve("/file", "direct");
    TempDir dir;
    const fs::path out = dir / "out";
    // HTTP_PROXY is set to the proxy's base URL, so a host that cannot resolve is still fetched
    // through it.
    ScopedEnv upper("HTTP_PROXY", proxy.url(""));

    auto fetch = [&](const std::string& url) {
        Fd fd(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const auto result = download_to_stream(url, fd.get(), nullptr, k_fast);
        EXPECT_TRUE(result) << result.error();
        return test::read_file(out);
    };

    EXPECT_EQ(fetch("http://proxied.invalid/tool"), "via proxy");
    ASSERT_EQ(proxy.request_count(), 1u);
    // Through a proxy the request target is the full absolute URL, not just the path.
    EXPECT_EQ(proxy.requests()[0].target, "http://proxied.invalid/tool");

    {
        // no_proxy applies to it as to the lower-case form.
        ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
        // The NO_PROXY entry matches the direct server's address, so it is reached directly and
        // the proxy count stays at 1.
        EXPECT_EQ(fetch(direct.url("/file")), "direct");
        EXPECT_EQ(proxy.request_count(), 1u);
    }
    {
        // The lower-case form wins when both are set.
        HttpServer other_proxy;
        other_proxy.on_unmatched([](const httplib::Request&, httplib::Response& response) {
            response.set_content("via lower-case proxy", "application/octet-stream");
        });
        // With both forms set, http_proxy is used and the upper-case proxy's count must stay at 1.
        ScopedEnv lower("http_proxy", other_proxy.url(""));
        EXPECT_EQ(fetch("http://proxied.invalid/tool"), "via lower-case proxy");
        EXPECT_EQ(proxy.request_count(), 1u);
    }
}

} // namespace
} // namespace quarnel
