#include "fetch/http.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "base/curl.hpp"
#include "base/io.hpp"
#include "base/text.hpp"
#include "fetch/progress.hpp"
#include "fetch/url.hpp"

namespace quarnel::fetch {

namespace {

constexpr std::array<std::pair<long, std::string_view>, 62> k_reasons = {{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

// What libcurl reads from the socket at a time (its maximum). Measured on a
// 1 GiB loopback download: 8 KiB took 1.90x the time of a bare transfer to a
// file, 64 KiB 1.65x, 512 KiB 1.45x; memory stays bounded either way.
constexpr long k_buffer_size = 512 * 1024;
constexpr long k_max_redirects = 10;

using Clock = std::chrono::steady_clock;

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The state one transfer's callbacks share. The first error a callback meets
// is kept here and wins over libcurl's own report of the aborted transfer.
struct Transfer {
    CURL* easy = nullptr;
    int fd = -1;
    TrailingSha256* hasher = nullptr;
    HttpOptions options;
    Clock::time_point start;
    Clock::time_point last_data;   // response head or latest body bytes
    bool head_done = false;        // the final response's head has arrived
    bool location_seen = false;    // in the header block being read
    bool redirect_pending = false; // the last complete head was a redirect
    std::string location;          // of the header block being read
    std::uint64_t written = 0;
    Clock::time_point window_start; // of the current minimum-rate window
    std::uint64_t window_written = 0;
    std::optional<std::string> error;
    std::optional<progress::ProgressBar> bar;

    std::string effective_url() const {
        char* url = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
        return url != nullptr ? url : "";
    }
};

// A header's value without the blanks around it and the line end.
std::string header_value(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t\r\n");
    return first == std::string_view::npos ? std::string()
                                           : std::string(text.substr(first, last - first + 1));
}

// The scheme a Location value names, lower-cased; empty for a relative
// reference (which keeps the scheme of the URL it came from).
std::string location_scheme(std::string_view location) {
    std::string scheme;
    for (const char c : location) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == ':') {
            return scheme.empty() || std::isalpha(static_cast<unsigned char>(scheme.front())) == 0
                       ? std::string()
                       : scheme;
        }
        if (std::isalnum(byte) == 0 && c != '+' && c != '-' && c != '.') {
            return {};
        }
        scheme += static_cast<char>(std::tolower(byte));
    }
    return {};
}

// An https URL may not hand the transfer over to plain http: the bytes could
// then be changed by anyone on the path, and a definition without a checksum
// would install them.
std::optional<std::string> refused_redirect(const std::string& from, std::string_view location) {
    if (starts_with_ci(from, "https:") && location_scheme(location) == "http") {
        return fmt::format("error following redirect for url ({}): refusing to follow a redirect from https "
                           "to http ({})",
                           from, location);
    }
    return std::nullopt;
}

// Called once per header line, status lines and the blank line included, for
// every response of a redirect chain.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        transfer.location_seen = false;
        transfer.location.clear();
        return length;
    }
    if (starts_with_ci(line, "location:")) {
        transfer.location_seen = true;
        transfer.location = header_value(line.substr(9));
        return length;
    }
    if (line != "\r\n" && line != "\n") {
        return length;
    }
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) {
        return length; // an interim response; the real one follows
    }
    if (status >= 300 && status <= 399 && transfer.location_seen) {
        if (auto refused = refused_redirect(transfer.effective_url(), transfer.location)) {
            transfer.error = std::move(refused);
            return 0;
        }
        transfer.redirect_pending = true; // libcurl follows it
        return length;
    }
    transfer.redirect_pending = false;
    transfer.head_done = true;
    transfer.last_data = Clock::now();
    transfer.window_start = transfer.last_data;
    if (auto error = status_error(status, transfer.effective_url())) {
        transfer.error = std::move(error);
        return 0; // aborts: an error page must not reach the file
    }
    curl_off_t length_stated = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length_stated);
    transfer.bar.emplace(length_stated >= 0
                             ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length_stated))
                             : std::nullopt);
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    if (!transfer.head_done) {
        return length; // the body of a redirect: not ours
    }
    if (auto written = write_all(transfer.fd, std::as_bytes(std::span(data, length))); !written) {
        transfer.error = std::move(written.error());
        return 0; // a short count makes libcurl stop with a write error
    }
    transfer.written += length;
    if (transfer.hasher != nullptr) {
        transfer.hasher->written_up_to(transfer.written);
    }
    const auto now = Clock::now();
    transfer.last_data = now;
    if (transfer.bar) {
        transfer.bar->advance(length, now);
    }
    return length;
}

// A server that trickles a few bytes now and then never trips the read
// timeout, so the body must also keep a minimum average rate over each window.
std::optional<std::string> too_slow(Transfer& transfer, Clock::time_point now) {
    const auto window = transfer.options.min_rate_window;
    if (now - transfer.window_start < window) {
        return std::nullopt;
    }
    const std::uint64_t received = transfer.written - transfer.window_written;
    const auto window_ms = static_cast<std::uint64_t>(window.count());
    if (received * 1000 < transfer.options.min_rate * window_ms) {
        return fmt::format("request or response body error for url ({}): operation timed out: less than {} "
                           "bytes per second over {:g} s",
                           transfer.effective_url(), transfer.options.min_rate,
                           static_cast<double>(window_ms) / 1000);
    }
    transfer.window_start = now;
    transfer.window_written = transfer.written;
    return std::nullopt;
}

// libcurl calls this often while data flows and about once a second while it
// does not, which is when the head and read timeouts are enforced.
int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(context);
    const auto now = Clock::now();
    if (!transfer.head_done) {
        if (now - transfer.start > transfer.options.head_timeout) {
            transfer.error = fmt::format("error sending request for url ({}): operation timed out",
                                         transfer.effective_url());
            return 1;
        }
        return 0;
    }
    if (now - transfer.last_data > transfer.options.read_timeout) {
        transfer.error = fmt::format("request or response body error for url ({}): operation timed out",
                                     transfer.effective_url());
        return 1;
    }
    if (auto crawling = too_slow(transfer, now)) {
        transfer.error = std::move(crawling);
        return 1;
    }
    if (transfer.bar) {
        transfer.bar->tick(now);
    }
    return 0;
}

// The text for a transfer that libcurl ended with an error of its own.
std::string transfer_error(const Transfer& transfer, CURLcode code, const char* detail_buffer) {
    const std::string detail = *detail_buffer != '\0' ? detail_buffer : curl_easy_strerror(code);
    const std::string url = transfer.effective_url();
    if (code == CURLE_TOO_MANY_REDIRECTS ||
        (code == CURLE_UNSUPPORTED_PROTOCOL && transfer.redirect_pending && !transfer.head_done)) {
        return fmt::format("error following redirect for url ({}): {}", url, detail);
    }
    if (!transfer.head_done) {
        return fmt::format("error sending request for url ({}): {}", url, detail);
    }
    return fmt::format("request or response body error for url ({}): {}", url, detail);
}

template <class T>
Status set_option(CURL* easy, CURLoption option, T value) {
    if (const CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) {
        return fail(
            fmt::format("HTTP client should be created: {}", quarnel::quoted(curl_easy_strerror(code))));
    }
    return {};
}

// Proxies come from the environment through libcurl, which skips the
// upper-case HTTP_PROXY (a CGI precaution that does not apply to a command-line
// tool); it is honoured here, and no_proxy still applies to it.
Status apply_upper_case_http_proxy(CURL* easy, std::string_view scheme) {
    if (scheme != "http" || non_empty_env("http_proxy") != nullptr) {
        return {};
    }
    if (const char* proxy = non_empty_env("HTTP_PROXY")) {
        return set_option(easy, CURLOPT_PROXY, proxy);
    }
    return {};
}

// SSL_CERT_FILE and SSL_CERT_DIR replace the built-in trust store, not add to it.
Status apply_trust_store(CURL* easy) {
    const char* file = non_empty_env("SSL_CERT_FILE");
    const char* dir = non_empty_env("SSL_CERT_DIR");
    if (file == nullptr && dir == nullptr) {
        return {};
    }
    TRY(set_option(easy, CURLOPT_CAINFO, file));
    return set_option(easy, CURLOPT_CAPATH, dir);
}

// Everything but the URL is the same for every transfer.
Status configure(CURL* handle, Transfer& transfer, const curl_slist* headers, char* detail,
                 std::string_view scheme) {
    TRY(set_option(handle, CURLOPT_HTTPGET, 1L));
    TRY(set_option(handle, CURLOPT_HTTPHEADER, headers));
    TRY(set_option(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
    TRY(set_option(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    TRY(set_option(handle, CURLOPT_FOLLOWLOCATION, 1L));
    TRY(set_option(handle, CURLOPT_MAXREDIRS, k_max_redirects));
    // No Accept-Encoding is sent and nothing is decoded: the bytes are the file.
    TRY(set_option(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L));
    TRY(set_option(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    TRY(set_option(handle, CURLOPT_BUFFERSIZE, k_buffer_size));
    TRY(set_option(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(transfer.options.head_timeout.count())));
    TRY(set_option(handle, CURLOPT_ERRORBUFFER, detail));
    TRY(set_option(handle, CURLOPT_HEADERFUNCTION, on_header));
    TRY(set_option(handle, CURLOPT_HEADERDATA, &transfer));
    TRY(set_option(handle, CURLOPT_WRITEFUNCTION, on_body));
    TRY(set_option(handle, CURLOPT_WRITEDATA, &transfer));
    TRY(set_option(handle, CURLOPT_NOPROGRESS, 0L));
    TRY(set_option(handle, CURLOPT_XFERINFOFUNCTION, on_progress));
    TRY(set_option(handle, CURLOPT_XFERINFODATA, &transfer));
    TRY(apply_upper_case_http_proxy(handle, scheme));
    return apply_trust_store(handle);
}

} // namespace

std::string_view reason_phrase(long status) {
    const auto found =
        std::ranges::find_if(k_reasons, [status](const auto& entry) { return entry.first == status; });
    return found == k_reasons.end() ? std::string_view("<unknown status code>") : found->second;
}

std::optional<std::string> status_error(long status, std::string_view url) {
    if (status >= 400 && status <= 499) {
        return fmt::format("HTTP status client error ({} {}) for url ({})", status, reason_phrase(status),
                           url);
    }
    if (status >= 500 && status <= 599) {
        return fmt::format("HTTP status server error ({} {}) for url ({})", status, reason_phrase(status),
                           url);
    }
    return std::nullopt;
}

Result<std::uint64_t> download_to_stream(std::string_view url, int fd, TrailingSha256* hasher,
                                         const HttpOptions& options) {
    TRY_ASSIGN(const auto scheme, request_scheme(url));
    TRY_ASSIGN(const curl::EasyHandle easy, curl::make_easy());
    CURL* handle = easy.get();

    Transfer transfer;
    transfer.easy = handle;
    transfer.fd = fd;
    transfer.hasher = hasher;
    transfer.options = options;

    // Replacing libcurl's default Accept header also keeps its spelling ours.
    const curl::HeaderList headers(curl_slist_append(nullptr, "accept: */*"));
    if (!headers || curl_slist_append(headers.get(), "user-agent: quarnel/" QUARNEL_VERSION) == nullptr) {
        throw std::bad_alloc();
    }
    char detail[CURL_ERROR_SIZE] = {};
    const std::string url_text(url);
    TRY(set_option(handle, CURLOPT_URL, url_text.c_str()));
    TRY(configure(handle, transfer, headers.get(), detail, scheme));

    transfer.start = Clock::now();
    const CURLcode code = curl_easy_perform(handle);
    if (transfer.bar) {
        transfer.bar->finish();
    }
    if (transfer.error) {
        return fail(std::move(*transfer.error));
    }
    if (code != CURLE_OK) {
        return fail(transfer_error(transfer, code, detail));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (auto error = status_error(status, transfer.effective_url())) {
        return fail(std::move(*error));
    }
    return transfer.written;
}

} // namespace quarnel::fetch
