#pragma once

#include "error.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::http {

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// A fresh transfer handle; libcurl is initialised on first use. A client that
// cannot be created at all stops the run.
EasyHandle make_easy();

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

// "HTTP status client error (404 Not Found) for url (...)" for 400-499,
// "HTTP status server error (...)" for 500-599, nothing for other codes.
std::optional<std::string> status_error(long status, std::string_view url);

// The scheme ("http" or "https") of a URL that may be requested. Errors:
// "builder error for url ({url}): {reason}" for a malformed URL or another scheme.
Result<std::string> request_scheme(std::string_view url);

} // namespace quarnel::http
