#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/temp_dir.hpp"

namespace quarnel::test {

// What the server saw of one request.
struct RecordedRequest {
    std::string method;
    std::string target;  // the request line's target as sent (absolute-form through a proxy)
    std::string path;    // decoded path, without the query
    std::string version; // "HTTP/1.1"
    httplib::Headers headers;
    std::chrono::steady_clock::time_point received; // when the server took the request

    bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// A file as a release server holds it, for serve_file().
struct ServedFile {
    std::string body;
    // Sent with every answer: validators (ETag, Last-Modified), Accept-Ranges, ...
    httplib::Headers headers;
    // Answer "Range: bytes=N-" with 206 and the rest of the body, when there
    // is no If-Range or it equals the ETag or Last-Modified header; otherwise
    // (and for other range forms) the whole body with 200.
    bool ranges = false;
    // The first `cuts` answers stop at this offset of the body (after declaring
    // all of it) and drop the connection.
    std::size_t cut_at = 0;
    int cuts = 0;
};

// A loopback HTTP(S) server for tests: listens on 127.0.0.1 with an ephemeral
// port from construction until destruction, answers GETs from a table of
// routes (exact paths), and records every request it receives.
//
// Handlers run on the server's worker threads. Everything that can block is
// bounded: a stalled handler waits for release() or for the server to stop.
class HttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    enum class Scheme { http, https };

    // HTTPS servers present a certificate for 127.0.0.1 and localhost, signed by
    // a throwaway CA made for this server; ca_file() is that CA as PEM.
    explicit HttpServer(Scheme scheme = Scheme::http);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:{port}{path}" (https for an HTTPS server); path starts with "/".
    std::string url(std::string_view path) const;
    const std::filesystem::path& ca_file() const { return m_ca_file; }

    // Routes: an exact path (without query). Later registrations replace earlier ones.
    void on(const std::string& path, Handler handler);
    // Requests that match no route (for example absolute-form proxy requests);
    // without it they get 404 with an empty body.
    void on_unmatched(Handler handler);

    // Canned responses.
    void serve(const std::string& path, std::string body, int status = 200, httplib::Headers headers = {});
    void serve_status(const std::string& path, int status) { serve(path, {}, status); }
    void serve_chunked(const std::string& path, std::vector<std::string> chunks);
    // The n-th request for path gets responses[n]; every later one the last.
    void serve_sequence(const std::string& path, std::vector<Handler> responses);
    void serve_file(const std::string& path, ServedFile file);
    void redirect(const std::string& path, const std::string& location, int status = 301);
    // Sends `head` with a declared length of head.size() + missing bytes, then
    // stalls until release() or stop (never sends the rest).
    void serve_stalling_body(const std::string& path, std::string head, std::size_t missing);
    // Never answers until release() or stop, then answers 200 with `body`.
    void serve_stalling_head(const std::string& path, std::string body);

    // Blocks the calling handler until release() or the server stops, at most `limit`.
    // Returns true when released.
    bool wait_for_release(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void release();

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    std::vector<RecordedRequest> requests_for(const std::string& path) const;
    // Waits until at least `count` requests arrived; false after `limit`.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void dispatch(const httplib::Request& request, httplib::Response& response);

    std::unique_ptr<TempDir> m_dir; // the CA file of an HTTPS server
    std::filesystem::path m_ca_file;
    std::unique_ptr<httplib::Server> m_server;
    std::string m_scheme;
    int m_port = -1;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, Handler> m_routes;
    Handler m_unmatched;
    std::vector<RecordedRequest> m_requests;
    bool m_released = false;
    bool m_stopping = false;
};

} // namespace quarnel::test
