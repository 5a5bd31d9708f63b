/*
 * Parses URLs with libcurl's URL API for two answers: the scheme a request may use, and the last
 * path segment in percent-encoded form. request_scheme parses with libcurl's default rules and
 * accepts only http or https, compared in lower case. last_path_segment accepts any scheme, reads
 * the scheme and path through url_part, cuts at the last separator and escapes the path
 * percent-encode set. Each string libcurl hands back is given to curl::String straight away.
 */
#include "fetch/url.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/curl.hpp"

namespace quarnel::fetch {

namespace {

// The URL standard's path percent-encode set, for the bytes libcurl leaves as they are.
bool needs_percent_encoding(unsigned char byte) {
    // Bytes below 0x20, DEL and every byte of a multi-byte UTF-8 sequence fall to the default
    // branch and are escaped too.
    switch (byte) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
        return true;
    default:
        return byte < 0x20 || byte > 0x7E;
    }
}

// '%' is not in the set, so existing escapes pass through: "a%20b c" becomes "a%20b%20c".
std::string percent_encode_segment(std::string_view segment) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : segment) {
        const auto byte = static_cast<unsigned char>(c);
        if (needs_percent_encoding(byte)) {
            encoded += '%';
            // The high nibble comes first, then the low one: 0xE9 gives "%E9", a space gives
            // "%20".
            encoded += k_digits[byte >> 4];
            encoded += k_digits[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

// Schemes in which the URL standard reads "\" as a path separator.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ws" || scheme == "wss" ||
           scheme == "file";
}

Result<std::string> url_part(CURLU* handle, CURLUPart part) {
    char* raw = nullptr;
    const CURLUcode rc = curl_url_get(handle, part, &raw, 0);
    // The text is wrapped before rc is checked, so raw is owned on the failure path too; a null
    // raw becomes an empty string.
    const curl::String text(raw);
    if (rc != CURLUE_OK) {
        return fail(curl_url_strerror(rc));
    }
    return std::string(text ? text.get() : "");
}

} // namespace

Result<std::string> request_scheme(std::string_view url) {
    TRY(curl::global_init());
    TRY_ASSIGN(const curl::UrlHandle handle, curl::make_url());
    const std::string text(url);
    // Flags 0 make libcurl reject schemes it does not support, with its own error text rather than
    // the "not allowed" message.
    if (const CURLUcode parsed = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
        parsed != CURLUE_OK) {
        return fail(fmt::format("builder error for url ({}): {}", url, curl_url_strerror(parsed)));
    }
    char* raw_scheme = nullptr;
    if (const CURLUcode got = curl_url_get(handle.get(), CURLUPART_SCHEME, &raw_scheme, 0);
        got != CURLUE_OK) {
        return fail(fmt::format("builder error for url ({}): {}", url, curl_url_strerror(got)));
    }
    const curl::String owned(raw_scheme);
    std::string scheme(raw_scheme);
    std::ranges::transform(scheme, scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http" && scheme != "https") {
        return fail(fmt::format("builder error for url ({}): URL scheme is not allowed", url));
    }
    return scheme;
}

Result<std::string> last_path_segment(std::string_view url) {
    // c_str() would end the text at the NUL, so libcurl would parse a shorter URL than the caller
    // gave.
    if (url.find('\0') != std::string_view::npos) {
        return fail("URL contains a NUL character");
    }
    TRY_ASSIGN(const curl::UrlHandle handle, curl::make_url());
    // Any scheme parses, as in the URL standard; the download decides what it fetches.
    const std::string text(url);
    if (const CURLUcode rc =
            curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return fail(curl_url_strerror(rc));
    }
    TRY_ASSIGN(const std::string scheme, url_part(handle.get(), CURLUPART_SCHEME));
    TRY_ASSIGN(const std::string path, url_part(handle.get(), CURLUPART_PATH));
    const std::size_t cut = path.find_last_of(is_special_scheme(scheme) ? "/\\" : "/");
    const std::string_view segment =
        cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1);
    return percent_encode_segment(segment);
}

} // namespace quarnel::fetch
