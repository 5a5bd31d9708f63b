/*
 * Sets libcurl up once per process and builds on it: a transfer-handle factory, the standard
 * reason phrases of status codes, the error text for 4xx and 5xx replies, and a check that a URL
 * uses http or https. Every function here that makes a libcurl object calls global_init first. A
 * handle or URL object that cannot be made stops the run, whereas a malformed URL or another
 * scheme comes back as a Result error for the caller.
 */
#include "http.hpp"

#include "quote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace quarnel::http {

namespace {

// Lets a unique_ptr release a string that libcurl allocated, using curl_free.
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

// reason_phrase searches this table linearly. The size is written out: more entries than 62 fail
// to compile, while fewer leave entries of code 0 and empty text at the end.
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

// The function-local static is initialised once, even under concurrent first calls, and its result
// is kept, so after a failed setup every later call stops as well.
void global_init() {
    // Runs once, before any handle exists; libcurl's global state is not
    // thread-safe to set up.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK) {
        stop("HTTP client should be created", quarnel::quoted(curl_easy_strerror(initialised)));
    }
}

} // namespace

EasyHandle make_easy() {
    global_init();
    EasyHandle easy(curl_easy_init());
    // curl_easy_init returns null when it cannot make a handle.
    if (!easy) {
        stop("HTTP client should be created");
    }
    return easy;
}

std::string_view reason_phrase(long status) {
    const auto found =
        std::ranges::find_if(k_reasons, [status](const auto& entry) { return entry.first == status; });
    return found == k_reasons.end() ? std::string_view("<unknown status code>") : found->second;
}

std::optional<std::string> status_error(long status, std::string_view url) {
    // 404 gives "HTTP status client error (404 Not Found) for url (...)"; a code such as 599 still
    // yields text, with "<unknown status code>" as the phrase.
    if (status >= 400 && status <= 499) {
        return fmt::format("HTTP status client error ({} {}) for url ({})", status, reason_phrase(status),
                           url);
    }
    if (status >= 500 && status <= 599) {
        return fmt::format("HTTP status server error ({} {}) for url ({})", status, reason_phrase(status),
                           url);
    }
    // 1xx, 2xx and 3xx codes, and anything outside 100-599, are not errors here.
    return std::nullopt;
}

Result<std::string> request_scheme(std::string_view url) {
    global_init();
    UrlHandle handle(curl_url());
    if (!handle) {
        stop("HTTP client should be created");
    }
    const std::string text(url);
    if (const CURLUcode parsed = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
        parsed != CURLUE_OK) {
        return fail(fmt::format("builder error for url ({}): {}", url, curl_url_strerror(parsed)));
    }
    char* raw_scheme = nullptr;
    if (const CURLUcode got = curl_url_get(handle.get(), CURLUPART_SCHEME, &raw_scheme, 0);
        got != CURLUE_OK) {
        return fail(fmt::format("builder error for url ({}): {}", url, curl_url_strerror(got)));
    }
    // The scheme is taken into ownership only after a successful get, and it is freed on every
    // return below.
    const std::unique_ptr<char, CurlFree> owned(raw_scheme);
    std::string scheme(raw_scheme);
    std::ranges::transform(scheme, scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http" && scheme != "https") {
        return fail(fmt::format("builder error for url ({}): URL scheme is not allowed", url));
    }
    return scheme;
}

} // namespace quarnel::http
