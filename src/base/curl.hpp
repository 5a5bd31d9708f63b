#pragma once

#include <curl/curl.h>

#include <memory>

#include "base/error.hpp"

// Owners of libcurl's handles, and its one-time set-up.
namespace quarnel::curl {

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct Free {
    void operator()(char* text) const { curl_free(text); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;
using String = std::unique_ptr<char, Free>;

// Sets libcurl up for the process the first time it is called; later calls
// (from any thread) wait for the first and report its outcome.
// Error: "HTTP client should be created: {quoted libcurl text}".
Status global_init();

// A fresh transfer handle. Errors: those of global_init, "HTTP client should be created".
Result<EasyHandle> make_easy();

// A fresh URL handle. Error: "cannot allocate memory".
Result<UrlHandle> make_url();

} // namespace quarnel::curl
