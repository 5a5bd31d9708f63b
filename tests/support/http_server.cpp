#include "support/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <regex>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quarnel::test {

namespace {

// Deleters, so each OpenSSL object is freed when its owner leaves scope, including on a throw.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what + " failed");
    }
}

PkeyPtr make_key() {
    // A fresh P-256 key per call.
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer is the certificate whose subject key identifier an authority key identifier
    // copies. The context has no config database.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    // -1 appends the extension. The local copy is freed before the result is checked, whether or
    // not adding succeeded.
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    check(added == 1, "adding an extension");
}

// A certificate for `key`, named `common_name`, signed by issuer_key (and
// issued by `issuer`, or self-issued when issuer is null).
X509Ptr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         long serial, bool is_ca) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Version value 2 means X.509 v3, which extensions require.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
    // The certificate is valid from one hour before now until seven days after.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600) != nullptr, "notAfter");
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1,
          "subject");
    // A self-issued certificate names itself as issuer and as the extension context's issuer.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signed with issuer_key, which is the CA key for both certificates.
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
    return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
    std::unique_ptr<BIO, BioFree> out(BIO_new_file(path.c_str(), "w"));
    check(out != nullptr, "opening the CA file");
    check(PEM_write_bio_X509(out.get(), cert) == 1, "writing the CA file");
}

} // namespace

HttpServer::HttpServer(Scheme scheme) : m_scheme(scheme == Scheme::https ? "https" : "http") {
    if (scheme == Scheme::https) {
        // A new CA is made per server. Its certificate goes to ca.pem in the server's own temp dir
        // for clients to trust, while its key only signs the server certificate.
        const PkeyPtr ca_key = make_key();
        const X509Ptr ca = make_certificate(ca_key.get(), "quarnel test CA", nullptr, ca_key.get(), 1, true);
        const PkeyPtr server_key = make_key();
        const X509Ptr server_cert =
            make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
        m_dir = std::make_unique<TempDir>();
        m_ca_file = m_dir->path() / "ca.pem";
        write_pem(m_ca_file, ca.get());
        // The server takes its own references to the certificate and key.
        m_server = std::make_unique<httplib::SSLServer>(server_cert.get(), server_key.get());
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    if (!m_server->is_valid()) {
        throw std::runtime_error("test server could not be set up");
    }
    // One request per connection, and a read or write stalled past five seconds ends the
    // connection.
    m_server->set_keep_alive_max_count(1);
    m_server->set_read_timeout(std::chrono::seconds(5));
    m_server->set_write_timeout(std::chrono::seconds(5));
    // Only GET is registered; every path reaches dispatch, which does the real matching.
    m_server->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        dispatch(request, response);
    });
    // Binds a free port on loopback only; a non-positive result means binding failed.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        throw std::runtime_error("test server could not bind to 127.0.0.1");
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to ten seconds for the listener. On timeout the thread is stopped and joined before
    // throwing, because a throwing constructor runs no destructor and destroying a joinable
    // std::thread calls std::terminate.
    while (!m_server->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            m_server->stop();
            m_thread.join();
            throw std::runtime_error("test server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

HttpServer::~HttpServer() {
    {
        // m_stopping is set under the lock and then announced, which wakes any handler blocked in
        // wait_for_release so it returns instead of waiting out its limit.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_server->stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::string HttpServer::url(std::string_view path) const {
    return m_scheme + "://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

void HttpServer::on(const std::string& path, Handler handler) {
    std::lock_guard lock(m_mutex);
    // A later registration for the same path replaces the earlier one.
    m_routes[path] = std::move(handler);
}

void HttpServer::on_unmatched(Handler handler) {
    std::lock_guard lock(m_mutex);
    m_unmatched = std::move(handler);
}

void HttpServer::serve(const std::string& path, std::string body, int status, httplib::Headers headers) {
    on(path, [body = std::move(body), status, headers = std::move(headers)](const httplib::Request&,
                                                                            httplib::Response& response) {
        // Each request uses the captured body, status and headers, so one registration can answer
        // any number of times.
        response.status = status;
        for (const auto& [name, value] : headers) {
            response.set_header(name, value);
        }
        response.set_content(body, "application/octet-stream");
    });
}

void HttpServer::serve_chunked(const std::string& path, std::vector<std::string> chunks) {
    on(path, [chunks = std::move(chunks)](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [chunks](std::size_t, httplib::DataSink& sink) {
                for (const auto& chunk : chunks) {
                    // Empty chunks are skipped, since a zero-length chunk ends a chunked body. A
                    // failed write returns false to abandon the response.
                    if (!chunk.empty() && !sink.write(chunk.data(), chunk.size())) {
                        return false;
                    }
                }
                // All chunks go out in the first call; done() then sends the terminating chunk.
                sink.done();
                return true;
            });
    });
}

void HttpServer::serve_sequence(const std::string& path, std::vector<Handler> responses) {
    // The counter is shared by every copy of the handler and is atomic across server threads. The
    // index stops at the last entry: with two responses, requests get 0, 1, 1, 1 and so on.
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    on(path, [responses = std::move(responses), served](const httplib::Request& request,
                                                        httplib::Response& response) {
        const std::size_t index = std::min(served->fetch_add(1), responses.size() - 1);
        responses[index](request, response);
    });
}

namespace {

// The N of "bytes=N-"; none for any other form.
std::optional<std::size_t> open_range_start(const std::string& range) {
    // At most 18 digits, so stoull cannot overflow. For example, "bytes=100-" gives 100, while
    // "bytes=100-200" and "bytes=-100" give none.
    static const std::regex form(R"(bytes=(\d{1,18})-)");
    std::smatch match;
    if (!std::regex_match(range, match, form)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::stoull(match[1].str()));
}

} // namespace

void HttpServer::serve_file(const std::string& path, ServedFile file) {
    // Shared by all requests to this path, so cuts_made counts cut answers across retries.
    struct State {
        ServedFile file;
        std::atomic<int> cuts_made{0};
    };
    auto state = std::make_shared<State>();
    state->file = std::move(file);
    on(path, [state](const httplib::Request& request, httplib::Response& response) {
        const ServedFile& file = state->file;
        const std::size_t size = file.body.size();
        for (const auto& [name, value] : file.headers) {
            response.set_header(name, value);
        }
        // Set, since the library's own choice for a request with a Range is 206.
        response.status = 200;
        std::size_t start = 0;
        const bool ranged = request.has_header("Range");
        // A range is honoured only when all of these hold: file.ranges is set, the start is an
        // open range inside the body, and If-Range is absent or equals the ETag or Last-Modified
        // value exactly. Otherwise the full body goes out with status 200.
        if (ranged && file.ranges) {
            const auto first = open_range_start(request.get_header_value("Range"));
            const std::string if_range = request.get_header_value("If-Range");
            const auto validator = [&](const char* name) {
                return file.headers.count(name) != 0 && file.headers.find(name)->second == if_range;
            };
            if (first && *first < size &&
                (!request.has_header("If-Range") || validator("ETag") || validator("Last-Modified"))) {
                start = *first;
                response.status = 206;
                // Example: size 1000 and Range bytes=400- give start 400 and Content-Range bytes
                // 400-999/1000.
                response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                         std::to_string(size - 1) + "/" +
                                                         std::to_string(size));
            }
        }
        // A cut needs cut_at strictly inside the part being sent, and the counter advances only
        // when that holds. With cuts 1 and cut_at 500, the first full request stops at byte 500. A
        // retry with bytes=500- then gets the rest, since cut_at is no longer above start.
        const bool cut =
            file.cut_at > start && file.cut_at < size && state->cuts_made.fetch_add(1) < file.cuts;
        const std::size_t stop_at = cut ? file.cut_at : size;
        // Writes the body from `offset` (of the file) up to where this answer
        // stops; false once it stops short, which drops the connection.
        auto write_from = [state, stop_at](std::size_t offset, httplib::DataSink& sink) {
            // Returning false at stop_at ends the response short. For an uncut answer stop_at is
            // size, which the providers below never pass in.
            if (offset >= stop_at) {
                return false;
            }
            return sink.write(state->file.body.data() + offset, stop_at - offset);
        };
        if (ranged) {
            // A chunked body, which the library leaves alone: it would cut a
            // body of known length to the Range asked for by itself.
            response.set_chunked_content_provider(
                "application/octet-stream",
                [write_from, start, size](std::size_t offset, httplib::DataSink& sink) {
                    // Offsets here count from start, so reaching size means the whole requested
                    // part has gone out and the chunked body closes normally.
                    if (start + offset == size) {
                        sink.done();
                        return true;
                    }
                    return write_from(start + offset, sink);
                });
        } else {
            // The declared length is the full size, so a cut answer leaves the client short of the
            // promised bytes.
            response.set_content_provider(
                size, "application/octet-stream",
                [write_from](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    return write_from(offset, sink);
                });
        }
    });
}

void HttpServer::redirect(const std::string& path, const std::string& location, int status) {
    // Only the status and Location are set; no body is given.
    on(path, [location, status](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_header("Location", location);
    });
}

void HttpServer::serve_stalling_body(const std::string& path, std::string head, std::size_t missing) {
    on(path, [this, head = std::move(head), missing](const httplib::Request&, httplib::Response& response) {
        // The declared length is head plus missing bytes, but only head is sent. The provider then
        // blocks until release, stop or the wait limit. Returning false drops the connection, so
        // the client sees a stalled and then truncated body.
        response.set_content_provider(head.size() + missing, "application/octet-stream",
                                      [this, head](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset < head.size()) {
                                              return sink.write(head.data() + offset, head.size() - offset);
                                          }
                                          wait_for_release();
                                          return false; // drop the connection without the rest
                                      });
    });
}

void HttpServer::serve_stalling_head(const std::string& path, std::string body) {
    on(path, [this, body = std::move(body)](const httplib::Request&, httplib::Response& response) {
        // Blocks before any response exists, so the client waits for headers. After release, stop
        // or the limit, the body is sent in full.
        wait_for_release();
        response.set_content(body, "application/octet-stream");
    });
}

bool HttpServer::wait_for_release(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // True only when released; a stop or a timeout returns false. m_released is never reset, so
    // after release every later wait returns at once.
    return m_changed.wait_for(lock, limit, [this] { return m_released || m_stopping; }) && m_released;
}

void HttpServer::release() {
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    m_changed.notify_all();
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy taken under the lock, so callers can inspect it while new requests arrive.
    return m_requests;
}

std::size_t HttpServer::request_count() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

std::vector<RecordedRequest> HttpServer::requests_for(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    std::vector<RecordedRequest> found;
    for (const auto& request : m_requests) {
        if (request.path == path) {
            found.push_back(request);
        }
    }
    return found;
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    // Counts requests to all paths and is woken by dispatch's notify. Returns false if count is
    // not reached within limit.
    return m_changed.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

void HttpServer::dispatch(const httplib::Request& request, httplib::Response& response) {
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the handler runs, so a request whose handler stalls is already visible
        // to requests() and wait_for_requests.
        m_requests.push_back({request.method, request.target, request.path, request.version, request.headers,
                              std::chrono::steady_clock::now()});
        if (const auto found = m_routes.find(request.path); found != m_routes.end()) {
            // Matched on request.path, not the full target.
            handler = found->second;
        } else {
            handler = m_unmatched;
        }
    }
    // The copied handler runs outside the lock, so a stalled handler blocks neither other requests
    // nor route changes.
    m_changed.notify_all();
    if (handler) {
        handler(request, response);
    } else {
        // No route and no fallback, so only the 404 status is set.
        response.status = 404;
    }
}

} // namespace quarnel::test
