#include "base/curl.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace quarnel::curl {

Status global_init() {
    // A function-local static is initialised once even with threads racing for
    // it, which is what libcurl's process-wide set-up needs.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK) {
        return fail(
            fmt::format("HTTP client should be created: {}", quoted(curl_easy_strerror(initialised))));
    }
    return {};
}

Result<EasyHandle> make_easy() {
    TRY(global_init());
    EasyHandle easy(curl_easy_init());
    if (!easy) {
        return fail("HTTP client should be created");
    }
    return easy;
}

Result<UrlHandle> make_url() {
    UrlHandle url(curl_url());
    if (!url) {
        return fail("cannot allocate memory");
    }
    return url;
}

} // namespace quarnel::curl
