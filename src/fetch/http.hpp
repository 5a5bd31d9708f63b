#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sha256.hpp"

namespace quarnel::fetch {

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

// "HTTP status client error (404 Not Found) for url (...)" for 400-499,
// "HTTP status server error (...)" for 500-599, nothing for other codes.
std::optional<std::string> status_error(long status, std::string_view url);

struct HttpOptions {
    std::chrono::milliseconds head_timeout{30'000}; // to the response head
    std::chrono::milliseconds read_timeout{30'000}; // between body reads
    // The body fails like a timeout when less than min_rate bytes a second
    // arrive on average over a window of this length.
    std::uint64_t min_rate = 1024;
    std::chrono::milliseconds min_rate_window{30'000};
};

// GETs url and streams the body into fd, from its offset 0 (telling the
// hasher, when given, how far the file is written), with a progress bar on a
// terminal. Returns the byte count or the client's error text.
Result<std::uint64_t> download_to_stream(std::string_view url, int fd, TrailingSha256* hasher = nullptr,
                                         const HttpOptions& options = {});

} // namespace quarnel::fetch
