#include "fetch/http.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/curl.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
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
constexpr const char* k_log_target = "quarnel::download";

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
    bool may_pass = false; // of `error`: another try may not meet it
    std::optional<std::chrono::seconds> retry_after;
    std::optional<progress::ProgressBar> bar;

    // Resuming: the range asked for, where this response's body goes in the
    // file, and what a later try may continue from.
    const std::optional<ResumePoint>* from = nullptr;
    std::uint64_t base = 0;
    bool body_head = false;               // the final head arrived: the file is this response's now
    bool drop_resume = false;             // the range asked for is not to be asked again
    std::optional<std::string> validator; // of a final response that offered ranges

    // Headers of the header block being read.
    std::string accept_ranges;
    std::string etag;
    std::string last_modified;
    std::string content_range;
    std::string retry_after_text;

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

// The validator a ranged request may name in If-Range: a strong ETag, else a
// Last-Modified date; none unless the response offered byte ranges.
std::optional<std::string> range_validator(const Transfer& transfer) {
    if (!equal_ignoring_case(transfer.accept_ranges, "bytes")) {
        return std::nullopt;
    }
    if (transfer.etag.starts_with('"')) {
        return transfer.etag; // a weak one ("W/...") may not stand in for the bytes
    }
    if (!transfer.last_modified.empty()) {
        return transfer.last_modified;
    }
    return std::nullopt;
}

// Empties the file for a download that starts over from its first byte.
Status start_over(int fd, TrailingSha256* hasher) {
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return fail(os_error_text(errno));
    }
    if (hasher != nullptr) {
        hasher->restart();
    }
    return {};
}

// Takes the final response's head: where its body goes in the file.
bool accept_body_head(Transfer& transfer, long status) {
    transfer.body_head = true;
    const std::optional<ResumePoint>& from = *transfer.from;
    if (!from) {
        transfer.validator = range_validator(transfer);
        return true;
    }
    if (status == 206) {
        if (!content_range_starts_at(transfer.content_range, from->offset)) {
            transfer.error =
                fmt::format("request or response body error for url ({}): the server answered a "
                            "request for the bytes from {} on with Content-Range {}",
                            transfer.effective_url(), from->offset, quarnel::quoted(transfer.content_range));
            transfer.may_pass = true;
            transfer.drop_resume = true;
            return false;
        }
        transfer.base = from->offset;
        transfer.validator = from->validator;
        return true;
    }
    // The whole file again (it changed, or the server ignores ranges).
    if (auto emptied = start_over(transfer.fd, transfer.hasher); !emptied) {
        transfer.error = std::move(emptied.error());
        return false;
    }
    transfer.validator = range_validator(transfer);
    return true;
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
        transfer.accept_ranges.clear();
        transfer.etag.clear();
        transfer.last_modified.clear();
        transfer.content_range.clear();
        transfer.retry_after_text.clear();
        return length;
    }
    if (starts_with_ci(line, "location:")) {
        transfer.location_seen = true;
        transfer.location = header_value(line.substr(9));
        return length;
    }
    static constexpr std::array<std::pair<std::string_view, std::string Transfer::*>, 5> k_kept = {{
        {"accept-ranges:", &Transfer::accept_ranges},
        {"etag:", &Transfer::etag},
        {"last-modified:", &Transfer::last_modified},
        {"content-range:", &Transfer::content_range},
        {"retry-after:", &Transfer::retry_after_text},
    }};
    for (const auto& [name, field] : k_kept) {
        if (starts_with_ci(line, name)) {
            transfer.*field = header_value(line.substr(name.size()));
            return length;
        }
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
        if (status == 416 && *transfer.from) {
            // The file no longer has the bytes asked for; the whole of it may still come.
            transfer.may_pass = true;
            transfer.drop_resume = true;
        } else if (status_may_pass(status)) {
            transfer.may_pass = true;
            transfer.retry_after = parse_retry_after(transfer.retry_after_text, std::time(nullptr));
        }
        return 0; // aborts: an error page must not reach the file
    }
    if (!accept_body_head(transfer, status)) {
        return 0;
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
        transfer.hasher->written_up_to(transfer.base + transfer.written);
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
            transfer.may_pass = true;
            return 1;
        }
        return 0;
    }
    if (now - transfer.last_data > transfer.options.read_timeout) {
        transfer.error = fmt::format("request or response body error for url ({}): operation timed out",
                                     transfer.effective_url());
        transfer.may_pass = true;
        return 1;
    }
    if (auto crawling = too_slow(transfer, now)) {
        transfer.error = std::move(crawling);
        transfer.may_pass = true;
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
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // Bytes already sent down a pipe cannot be taken back.
        return attempt_download(url, fd, hasher, options, std::nullopt).bytes;
    }
    bool touched = false; // whether an earlier try may have left bytes in the file
    return with_retries(url, options, [&](const std::optional<ResumePoint>& from) {
        if (!from && touched) {
            if (auto emptied = start_over(fd, hasher); !emptied) {
                Attempt failed;
                failed.bytes = fail(std::move(emptied.error()));
                return failed;
            }
        }
        touched = true;
        return attempt_download(url, fd, hasher, options, from);
    });
}

namespace {

// One transfer, set up and performed; a failure of the set-up does not pass.
Result<std::uint64_t> perform(std::string_view url, Transfer& transfer) {
    TRY_ASSIGN(const auto scheme, request_scheme(url));
    TRY_ASSIGN(const curl::EasyHandle easy, curl::make_easy());
    CURL* handle = easy.get();
    transfer.easy = handle;
    const std::optional<ResumePoint>& from = *transfer.from;

    // Replacing libcurl's default Accept header also keeps its spelling ours.
    const curl::HeaderList headers(curl_slist_append(nullptr, "accept: */*"));
    if (!headers || curl_slist_append(headers.get(), "user-agent: quarnel/" QUARNEL_VERSION) == nullptr) {
        throw std::bad_alloc();
    }
    std::string range;
    if (from) {
        // The rest goes after the bytes held, and nothing stays behind them.
        const auto offset = static_cast<off_t>(from->offset);
        if (::ftruncate(transfer.fd, offset) != 0 || ::lseek(transfer.fd, offset, SEEK_SET) != offset) {
            return fail(os_error_text(errno));
        }
        range = fmt::format("{}-", from->offset);
        const std::string if_range = "if-range: " + from->validator;
        if (curl_slist_append(headers.get(), if_range.c_str()) == nullptr) {
            throw std::bad_alloc();
        }
    }
    char detail[CURL_ERROR_SIZE] = {};
    const std::string url_text(url);
    TRY(set_option(handle, CURLOPT_URL, url_text.c_str()));
    TRY(configure(handle, transfer, headers.get(), detail, scheme));
    if (from) {
        TRY(set_option(handle, CURLOPT_RANGE, range.c_str()));
    }

    transfer.start = Clock::now();
    const CURLcode code = curl_easy_perform(handle);
    if (transfer.bar) {
        transfer.bar->finish();
    }
    if (transfer.error) {
        return fail(std::move(*transfer.error));
    }
    if (code != CURLE_OK) {
        transfer.may_pass = transfer_code_may_pass(code);
        return fail(transfer_error(transfer, code, detail));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (auto error = status_error(status, transfer.effective_url())) {
        transfer.may_pass = status_may_pass(status);
        return fail(std::move(*error));
    }
    return transfer.base + transfer.written;
}

// A random factor within ±0.2, so that clients that failed together do not
// all come back at the same moment.
double jitter() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(-0.2, 0.2)(engine);
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number without sign or blanks; none on overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (!all_digits(text)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

Attempt attempt_download(std::string_view url, int fd, TrailingSha256* hasher, const HttpOptions& options,
                         const std::optional<ResumePoint>& from) {
    Transfer transfer;
    transfer.fd = fd;
    transfer.hasher = hasher;
    transfer.options = options;
    transfer.from = &from;

    Attempt attempt;
    attempt.bytes = perform(url, transfer);
    if (attempt.bytes || !transfer.may_pass) {
        return attempt;
    }
    attempt.may_pass = true;
    attempt.retry_after = transfer.retry_after;
    if (transfer.drop_resume) {
        return attempt;
    }
    if (!transfer.body_head) {
        attempt.resume = from; // the file is as it was before this try
    } else if (transfer.validator && transfer.base + transfer.written > 0) {
        attempt.resume = ResumePoint{transfer.base + transfer.written, *transfer.validator};
    }
    return attempt;
}

Result<std::uint64_t> with_retries(std::string_view url, const HttpOptions& options,
                                   const std::function<Attempt(const std::optional<ResumePoint>&)>& attempt) {
    const unsigned long long tries = 1ULL + options.retries;
    std::optional<ResumePoint> from;
    for (unsigned retry = 1;; ++retry) {
        Attempt outcome = attempt(from);
        if (outcome.bytes || !outcome.may_pass || retry > options.retries) {
            return std::move(outcome.bytes);
        }
        from = std::move(outcome.resume);
        const auto delay = retry_delay(retry, options.retry_delay, outcome.retry_after, jitter());
        QLOG(warn, k_log_target, "retrying {}{} in {:.1f} s (attempt {} of {}): {}", url,
             from ? fmt::format(" from byte {}", from->offset) : std::string(),
             std::chrono::duration<double>(delay).count(), retry + 1, tries, outcome.bytes.error());
        std::this_thread::sleep_for(delay);
    }
}

bool status_may_pass(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool transfer_code_may_pass(int curl_code) {
    switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::time_t now) {
    const std::string text = header_value(value);
    if (all_digits(text)) {
        // Anything past a day is as good as "too long": the wait is capped anyway.
        const auto seconds = parse_decimal(text);
        return std::chrono::seconds(std::min<std::uint64_t>(seconds.value_or(86'400), 86'400));
    }
    // An HTTP date names its weekday and month; curl_getdate alone would also
    // take bare numbers and other loose forms.
    if (std::ranges::none_of(text, [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; })) {
        return std::nullopt;
    }
    const std::time_t when = curl_getdate(text.c_str(), nullptr);
    if (when == -1) {
        return std::nullopt;
    }
    return std::chrono::seconds(when > now ? std::min<std::time_t>(when - now, 86'400) : 0);
}

bool content_range_starts_at(std::string_view value, std::uint64_t offset) {
    std::string_view text = value;
    if (!starts_with_ci(text, "bytes ")) {
        return false;
    }
    text.remove_prefix(6);
    while (text.starts_with(' ')) {
        text.remove_prefix(1);
    }
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return false;
    }
    const auto first = parse_decimal(text.substr(0, dash));
    const auto last = parse_decimal(text.substr(dash + 1, slash - dash - 1));
    const std::string_view complete_text = text.substr(slash + 1);
    if (!first || !last || *first != offset || *last < *first) {
        return false;
    }
    if (complete_text == "*") {
        return true;
    }
    // "N-" asks for everything from N on: a range that stops short would
    // leave the file without its end.
    const auto complete = parse_decimal(complete_text);
    return complete && *last == *complete - 1;
}

std::chrono::milliseconds retry_delay(unsigned retry, std::chrono::milliseconds base,
                                      std::optional<std::chrono::seconds> retry_after, double jitter) {
    const double cap = std::chrono::duration<double, std::milli>(k_max_retry_delay).count();
    if (retry_after) {
        return std::chrono::milliseconds(static_cast<long long>(
            std::min(std::chrono::duration<double, std::milli>(*retry_after).count(), cap)));
    }
    double delay = static_cast<double>(base.count());
    for (unsigned i = 1; i < retry && delay < cap; ++i) {
        delay *= 2;
    }
    delay *= 1 + std::clamp(jitter, -0.2, 0.2);
    return std::chrono::milliseconds(static_cast<long long>(std::min(delay, cap)));
}

} // namespace quarnel::fetch
