#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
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
    // Further tries after a failure that may pass (the run's --retries; one
    // try unless asked), the first after about retry_delay, each next one after
    // twice the last.
    unsigned retries = 0;
    std::chrono::milliseconds retry_delay{1'000};
};

// The longest wait between two tries, whatever Retry-After or the doubling say.
inline constexpr std::chrono::seconds k_max_retry_delay{30};

// GETs url and streams the body into fd, from its offset 0 (telling the
// hasher, when given, how far the file is written), with a progress bar on a
// terminal. Returns the byte count or the client's error text (the last try's).
// When fd is a regular file, a failure that may pass is tried again up to
// options.retries times: after a body cut short, a server that offered ranges
// with a strong validator is asked for the rest only; otherwise the file is
// emptied (and the hasher restarted) and the download starts over. Any other
// fd (a pipe) gets one try.
Result<std::uint64_t> download_to_stream(std::string_view url, int fd, TrailingSha256* hasher = nullptr,
                                         const HttpOptions& options = {});

// ---- the parts of a retrying download ----

// Where a cut-short body can be continued: the bytes held, and the validator
// (a strong ETag or a Last-Modified date) that goes into If-Range.
struct ResumePoint {
    std::uint64_t offset = 0;
    std::string validator;
};

// How one try ended.
struct Attempt {
    Result<std::uint64_t> bytes = 0;                 // the file's size, or the failure's text
    bool may_pass = false;                           // a failure that another try may not meet
    std::optional<std::chrono::seconds> retry_after; // asked for by a retryable status
    std::optional<ResumePoint> resume;               // where the next try may continue
};

// One GET of url into fd. With `from`, asks for the bytes from from->offset on
// (Range and If-Range) and appends them to fd, which must hold exactly the
// bytes before it; a 200 answer empties fd and restarts the hasher first. A
// 206 whose Content-Range starts elsewhere fails in a way that may pass, with
// no resume point: the next try starts over.
Attempt attempt_download(std::string_view url, int fd, TrailingSha256* hasher, const HttpOptions& options,
                         const std::optional<ResumePoint>& from);

// Runs `attempt` (given where to continue, if anywhere) until it succeeds,
// fails in a way that does not pass, or 1 + options.retries tries are spent.
// Before each retry it logs one warning naming the URL, the wait, the attempt
// and the reason, and waits. Returns the last try's outcome.
Result<std::uint64_t> with_retries(std::string_view url, const HttpOptions& options,
                                   const std::function<Attempt(const std::optional<ResumePoint>&)>& attempt);

// Whether a response status may pass when asked again: 408, 429, 500, 502, 503, 504.
bool status_may_pass(long status);
// Whether a libcurl result code may pass: connection refused or reset, DNS
// failures, timeouts, a body cut short; never TLS verification, bad URLs or
// a failed write.
bool transfer_code_may_pass(int curl_code);

// The wait a Retry-After value asks for: delay-seconds, or an HTTP date
// (later than `now`, else no wait); nothing for a value that is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::time_t now);

// Whether a Content-Range value ("bytes 100-199/200", "bytes 100-199/*")
// describes the rest of a file from `offset` on: a well-formed range that
// starts there and, when the length of the whole is given, ends at its end.
bool content_range_starts_at(std::string_view value, std::uint64_t offset);

// The wait before retry number `retry` (1 for the first): options.retry_delay
// doubled for each retry before it, times 1 + jitter (jitter within ±0.2), or
// the server's Retry-After; never above k_max_retry_delay.
std::chrono::milliseconds retry_delay(unsigned retry, std::chrono::milliseconds base,
                                      std::optional<std::chrono::seconds> retry_after, double jitter);

} // namespace quarnel::fetch
