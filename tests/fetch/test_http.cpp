#include "install/staged_file.hpp"
#include "install/direct.hpp"
#include "install/update_check.hpp"
#include "fetch/http.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/sha256.hpp"

#include "support/env.hpp"
#include "support/fixtures.hpp"
#include "support/http_server.hpp"
#include "support/rename_spy.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool has_temp_file(const fs::path& dir) {
    for (const auto& name : test::list_dir(dir)) {
        if (name.starts_with(".tmp-")) {
            return true;
        }
    }
    return false;
}

class StreamTest : public ::testing::Test {
protected:
    struct Fetched {
        Result<std::uint64_t> result;
        std::string content;
        std::string digest; // SHA-256 fed while streaming
    };

    Fetched fetch(const std::string& url, const HttpOptions& options = k_fast) {
        const fs::path path = dir / "out";
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd);
        TrailingSha256 hasher(fd.get());
        auto result = download_to_stream(url, fd.get(), &hasher, options);
        std::string content = test::read_file(path);
        const auto digest = hasher.finish(content.size());
        EXPECT_TRUE(digest) << digest.error();
        return {std::move(result), std::move(content), digest ? to_hex(*digest) : ""};
    }

    test::NoProxyEnv no_proxy;
    HttpServer server;
    TempDir dir;
};

TEST_F(StreamTest, WritesTheBodyAsReceived) {
    const std::string big = pattern_bytes(100'000);
    server.serve("/big", big);
    server.serve("/empty", "");
    server.serve_chunked("/chunked", {"first ", "second ", pattern_bytes(20'000), "end"});
    // Content-Encoding is not undone: the bytes are the file.
    server.serve("/encoded", "\x1f\x8b not really gzip", 200, {{"Content-Encoding", "gzip"}});
    server.redirect("/moved", "/big", 301);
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

TEST_F(StreamTest, SendsAPlainGetWithAcceptAndNothingElse) {
    server.serve("/file", "x");
    const auto fetched = fetch(server.url("/file?name=a%20b&x=1"));
    ASSERT_TRUE(fetched.result) << fetched.result.error();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/file?name=a%20b&x=1");
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.headers.count("accept"), 1u);
    EXPECT_EQ(request.header("accept"), "*/*");
    EXPECT_FALSE(request.has_header("user-agent"));
    EXPECT_FALSE(request.has_header("accept-encoding"));
}

TEST_F(StreamTest, ErrorStatusesFailWithoutWritingTheErrorPage) {
    server.serve("/missing", "<html>not here</html>", 404);
    server.serve("/busy", "try later", 503);
    server.serve("/teapot", "", 418);
    server.serve("/odd", "", 599);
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
        std::string expected = std::regex_replace(c.text, std::regex(R"(\{url\})"), server.url(c.path));
        expected = std::regex_replace(expected, std::regex(R"(\{final\})"), server.url("/missing"));
        EXPECT_EQ(fetched.result.error(), expected);
        EXPECT_EQ(fetched.content, "");
    }
}

TEST_F(StreamTest, RedirectChainsAreLimitedToTen) {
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
    server.serve_stalling_head("/slow-head", "late");
    const auto fetched = fetch(server.url("/slow-head"));
    ASSERT_FALSE(fetched.result);
    EXPECT_EQ(fetched.result.error(),
              "error sending request for url (" + server.url("/slow-head") + "): operation timed out");
    server.release();
}

TEST_F(StreamTest, StallInTheBodyTimesOutAndKeepsWhatArrived) {
    const std::string head = pattern_bytes(3000);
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
    server.on("/trickle", [piece](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [piece](std::size_t, httplib::DataSink& sink) {
                for (int i = 0; i < k_chunks; ++i) {
                    if (i > 0) {
                        std::this_thread::sleep_for(300ms);
                    }
                    if (!sink.write(piece.data(), piece.size())) {
                        return false;
                    }
                }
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
    EXPECT_EQ(server.request_count(), cases.size());
    EXPECT_TRUE(server.requests_for("/elsewhere").empty());
}

TEST_F(StreamTest, BodyCutShortIsABodyError) {
    server.on("/cut", [](const httplib::Request&, httplib::Response& response) {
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
        ScopedEnv file("SSL_CERT_FILE", server.ca_file().string());
        ScopedEnv path("SSL_CERT_DIR", std::nullopt);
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

TEST(StreamProxyTest, UpperCaseHttpProxyIsHonouredForHttp) {
    test::NoProxyEnv clean;
    HttpServer proxy;
    proxy.on_unmatched([](const httplib::Request&, httplib::Response& response) {
        response.set_content("via proxy", "application/octet-stream");
    });
    HttpServer direct;
    direct.serve("/file", "direct");
    TempDir dir;
    const fs::path out = dir / "out";
    ScopedEnv upper("HTTP_PROXY", proxy.url(""));

    auto fetch = [&](const std::string& url) {
        Fd fd(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const auto result = download_to_stream(url, fd.get(), nullptr, k_fast);
        EXPECT_TRUE(result) << result.error();
        return test::read_file(out);
    };

    EXPECT_EQ(fetch("http://proxied.invalid/tool"), "via proxy");
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://proxied.invalid/tool");

    {
        // no_proxy applies to it as to the lower-case form.
        ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
        EXPECT_EQ(fetch(direct.url("/file")), "direct");
        EXPECT_EQ(proxy.request_count(), 1u);
    }
    {
        // The lower-case form wins when both are set.
        HttpServer other_proxy;
        other_proxy.on_unmatched([](const httplib::Request&, httplib::Response& response) {
            response.set_content("via lower-case proxy", "application/octet-stream");
        });
        ScopedEnv lower("http_proxy", other_proxy.url(""));
        EXPECT_EQ(fetch("http://proxied.invalid/tool"), "via lower-case proxy");
        EXPECT_EQ(proxy.request_count(), 1u);
    }
}

// ---- temporary files ----

TEST(TempFileTest, IsAnExclusiveOwnerOnlyFileRemovedUnlessCommitted) {
    TempDir dir;
    const mode_t previous = ::umask(0);
    for (const mode_t mask : {mode_t{022}, mode_t{0277}}) {
        ::umask(mask);
        auto temp = install::TempFile::create_in(dir.path());
        ASSERT_TRUE(temp) << temp.error();
        const std::string name = temp->path().filename().string();
        EXPECT_TRUE(std::regex_match(name, std::regex("\\.tmp-[A-Za-z0-9]{6}"))) << name;
        EXPECT_EQ(temp->path().parent_path(), dir.path());
        struct stat info {};
        ASSERT_EQ(::fstat(temp->fd(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600 & ~mask);
        EXPECT_TRUE(fs::exists(temp->path()));
    }
    ::umask(previous);
    EXPECT_TRUE(test::list_dir(dir.path()).empty());
}

TEST(TempFileTest, RelativeFolderIsMadeAbsolute) {
    auto temp = install::TempFile::create_in(".");
    ASSERT_TRUE(temp) << temp.error();
    EXPECT_TRUE(temp->path().is_absolute());
    EXPECT_EQ(temp->path().parent_path(), fs::current_path() / ".");
}

TEST(TempFileTest, CreationFailureNamesTheAttemptedPath) {
    TempDir dir;
    const auto missing = install::TempFile::create_in(dir / "missing");
    ASSERT_FALSE(missing);
    const std::string prefix = os_error_text(ENOENT) + " at path \"" + (dir / "missing").string() + "/.tmp-";
    EXPECT_TRUE(missing.error().starts_with(prefix)) << missing.error();

    test::write_file(dir / "file", "");
    const auto not_dir = install::TempFile::create_in(dir / "file");
    ASSERT_FALSE(not_dir);
    EXPECT_TRUE(not_dir.error().starts_with(os_error_text(ENOTDIR) + " at path ")) << not_dir.error();
}

TEST(TempFileTest, CommitAndReleaseLeaveNoTemporaryName) {
    TempDir dir;
    {
        auto temp = install::TempFile::create_in(dir.path());
        ASSERT_TRUE(temp);
        ASSERT_EQ(::write(temp->fd(), "abc", 3), 3);
        ASSERT_TRUE(temp->commit(dir / "final"));
    }
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"final"});
    EXPECT_EQ(test::read_file(dir / "final"), "abc");

    auto temp = install::TempFile::create_in(dir.path());
    ASSERT_TRUE(temp);
    ASSERT_EQ(::write(temp->fd(), "xyz", 3), 3);
    auto fd = temp->release_unlinked();
    ASSERT_TRUE(fd);
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"final"});
    char buffer[3];
    ASSERT_EQ(::pread(fd->get(), buffer, 3, 0), 3);
    EXPECT_EQ(std::string(buffer, 3), "xyz");
}

// ---- installation ----

class InstallTest : public ::testing::Test {
protected:
    static install::ChecksumCheck expecting(std::optional<std::string> checksum) {
        return {.verify = true, .key = "test-key", .checksum = std::move(checksum)};
    }

    test::NoProxyEnv no_proxy;
    HttpServer server;
    TempDir dir;
    const std::string body = pattern_bytes(50'000);
};

TEST_F(InstallTest, ReplacesTheDestinationWithItsPermissions) {
    server.serve("/tool", body);
    test::write_file(dir / "tool", "old version");
    const auto installed = install::download_to_destination(server.url("/tool"), dir / "tool",
                                                             expecting(sha256_hex(body)), 0750);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(dir / "tool"), body);
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"tool"});
    struct stat info {};
    ASSERT_EQ(::stat((dir / "tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
}

// A run killed between the rename and a later chmod would leave a program that
// is never made executable, so the mode must already be right when the file
// takes the destination's name.
TEST_F(InstallTest, PermissionsAreInPlaceWhenTheFileIsRenamed) {
    server.serve("/tool", body);
    for (const std::uint32_t perms : {0755u, 0700u, 0750u}) {
        SCOPED_TRACE(::testing::Message() << "perms " << std::oct << perms);
        std::vector<test::ObservedRename> renames;
        {
            const test::RenameSpy spy;
            const auto installed = install::download_to_destination(server.url("/tool"), dir / "tool",
                                                                     expecting(sha256_hex(body)), perms);
            ASSERT_TRUE(installed) << installed.error();
            renames = spy.renames();
        }
        ASSERT_EQ(renames.size(), 1u);
        EXPECT_EQ(fs::path(renames[0].from).parent_path(), dir.path());
        EXPECT_EQ(renames[0].to, (dir / "tool").string());
        ASSERT_TRUE(renames[0].source_found);
        EXPECT_EQ(renames[0].mode, perms) << "octal " << std::oct << renames[0].mode << " at the rename";
        EXPECT_EQ(test::mode_of(dir / "tool"), perms);
    }
}

TEST_F(InstallTest, VerificationRules) {
    server.serve("/tool", body);
    const std::string digest = sha256_hex(body);
    std::string upper = digest;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string wrong(64, '0');
    struct Case {
        const char* name;
        install::ChecksumCheck expected;
        bool installs;
    };
    const std::vector<Case> cases = {
        {"matching", expecting(digest), true},
        {"upper-case hex", expecting(upper), true},
        {"mismatch", expecting(wrong), false},
        {"no checksum for this machine", expecting(std::nullopt), true},
        {"verification skipped", {.verify = false, .key = {}, .checksum = wrong}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / "tool", "old version");
        testing::internal::CaptureStderr();
        const auto installed =
            install::download_to_destination(server.url("/tool"), dir / "tool", c.expected, 0755);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(installed.has_value(), c.installs);
        EXPECT_EQ(test::read_file(dir / "tool"), c.installs ? body : "old version");
        EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"tool"});
        if (!c.installs) {
            EXPECT_EQ(installed.error(), "checksum mismatch for " + (dir / "tool").string() + ": expected " +
                                             wrong + ", got " + digest);
        }
        if (!c.expected.checksum && c.expected.verify) {
            EXPECT_NE(log.find("\"test-key\""), std::string::npos) << log;
            EXPECT_NE(log.find(digest), std::string::npos) << log;
        }
    }
}

TEST_F(InstallTest, FailuresLeaveTheDestinationAndNoTemporaryFile) {
    server.serve_status("/missing", 404);
    server.serve("/tool", body);
    fs::create_directory(dir / "occupied");

    test::write_file(dir / "tool", "old version");
    const auto not_found = install::download_to_destination(server.url("/missing"), dir / "tool",
                                                             expecting(std::nullopt), 0755);
    ASSERT_FALSE(not_found);
    EXPECT_TRUE(not_found.error().starts_with("HTTP status client error (404 Not Found)"));
    EXPECT_EQ(test::read_file(dir / "tool"), "old version");

    const auto onto_directory = install::download_to_destination(server.url("/tool"), dir / "occupied",
                                                                  expecting(std::nullopt), 0755);
    ASSERT_FALSE(onto_directory);
    EXPECT_EQ(onto_directory.error(), os_error_text(EISDIR));
    EXPECT_TRUE(fs::is_directory(dir / "occupied"));

    const auto no_folder = install::download_to_destination(server.url("/tool"), dir / "sub" / "tool",
                                                             expecting(std::nullopt), 0755);
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().starts_with(os_error_text(ENOENT) + " at path \"" + (dir / "sub").string() +
                                              "/.tmp-"))
        << no_folder.error();
    EXPECT_FALSE(fs::exists(dir / "sub"));

    EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"occupied", "tool"}));
    EXPECT_EQ(server.requests_for("/tool").size(), 1u); // the missing folder failed before any request
}

TEST_F(InstallTest, DestinationWithoutParentStopsTheRun) {
    EXPECT_THROW(
        (void)install::download_to_destination(server.url("/tool"), "/", expecting(std::nullopt), 0755),
        Stop);
}

TEST_F(InstallTest, TempfileDownloadIsUnlinkedAndRewound) {
    server.serve("/archive.tar.gz", body);
    server.serve_status("/missing.tar.gz", 404);
    fs::create_directory(dir / "cache");
    for (const fs::path& path : {dir / "cache" / "archive.tar.gz", dir / "cache"}) {
        SCOPED_TRACE(path.string());
        auto fd = install::download_to_tempfile(server.url("/archive.tar.gz"), path);
        ASSERT_TRUE(fd) << fd.error();
        EXPECT_TRUE(test::list_dir(dir / "cache").empty());
        std::string read_back;
        char buffer[4096];
        for (ssize_t count; (count = ::read(fd->get(), buffer, sizeof buffer)) > 0;) {
            read_back.append(buffer, static_cast<std::size_t>(count));
        }
        EXPECT_EQ(read_back, body);
    }
    const auto failed =
        install::download_to_tempfile(server.url("/missing.tar.gz"), dir / "cache" / "x.tar.gz");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("HTTP status client error (404 Not Found)"));
    EXPECT_TRUE(test::list_dir(dir / "cache").empty());
    EXPECT_FALSE(has_temp_file(dir.path()));
}

// ---- the download decision ----

TEST(DownloadDecisionTest, MissingOrDifferentFilesNeedDownloading) {
    TempDir dir;
    test::write_file(dir / "tool", "installed bytes");
    const std::string digest = sha256_hex("installed bytes");
    std::string upper = digest;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "tool", dir / "link");

    auto checksum = [](std::string value) {
        return definition::ChecksumDefinition{
            .checksum_type = "sha256", .key = "any", .values = {{"any", value}}};
    };
    const definition::ChecksumDefinition empty{.checksum_type = "sha256", .key = "any", .values = {}};

    struct Case {
        const char* name;
        fs::path target;
        definition::ChecksumDefinition checksum;
        bool skip_checksum;
        bool needed;
    };
    const std::vector<Case> cases = {
        {"missing, empty table", dir / "absent", empty, false, true},
        {"dangling link", dir / "dangling", empty, false, true},
        {"below a file", dir / "tool" / "sub", empty, false, true},
        {"current", dir / "tool", checksum(digest), false, false},
        {"current through a link", dir / "link", checksum(digest), false, false},
        {"current, upper-case entry", dir / "tool", checksum(upper), false, false},
        {"different", dir / "tool", checksum(std::string(64, 'a')), false, true},
        {"present, skip checksum", dir / "tool", checksum(std::string(64, 'a')), true, false},
        {"present, skip checksum, no entry", dir / "tool", empty, true, false},
        {"missing, skip checksum", dir / "absent", empty, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto needed = install::is_download_necessary(c.target, c.checksum, c.skip_checksum);
        ASSERT_TRUE(needed) << needed.error();
        EXPECT_EQ(*needed, c.needed);
    }
}

TEST(DownloadDecisionTest, UnreadableTargetsAndMissingEntries) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    test::write_file(dir / "tool", "x");
    const definition::ChecksumDefinition any{.checksum_type = "sha256", .key = "any", .values = {{"any", "00"}}};
    const definition::ChecksumDefinition other{
        .checksum_type = "sha256", .key = "any", .values = {{"other", "00"}}};

    const auto folder = install::is_download_necessary(dir / "folder", any);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), os_error_text(EISDIR));

    try {
        (void)install::is_download_necessary(dir / "tool", other);
        ADD_FAILURE() << "expected a stop";
    } catch (const Stop& stopped) {
        EXPECT_EQ(stopped.message, "expects checksum machine-dependent variables in definition");
    }

    if (::geteuid() != 0) { // root searches any folder
        fs::create_directory(dir / "locked");
        test::write_file(dir / "locked" / "tool", "x");
        fs::permissions(dir / "locked", fs::perms::none);
        const auto locked = install::is_download_necessary(dir / "locked" / "tool", any);
        fs::permissions(dir / "locked", fs::perms::owner_all);
        ASSERT_FALSE(locked);
        EXPECT_EQ(locked.error(), os_error_text(EACCES));
    }
}

} // namespace
} // namespace quarnel
