/*
 * Downloads a URL over HTTP or HTTPS with libcurl into an open file descriptor, and uses temporary
 * files so that a file reaches its destination only whole, checked and with its permissions set.
 * download_to_stream sets up one easy handle whose three callbacks share a single Transfer:
 * on_header finds the final response head, skipping interim and redirect heads and rejecting error
 * statuses; on_body writes only that response's bytes and feeds the hasher; on_progress enforces
 * the timeouts. TempFile creates an exclusive hidden file and registers it with signals for
 * cleanup. download_to_destination hashes, verifies, chmods and renames that file, while
 * download_to_tempfile rewinds it, unlinks it and returns its descriptor. is_download_necessary
 * and expected_checksum decide beforehand whether to download and what to check against.
 */
#include "download.hpp"

#include "http.hpp"
#include "log.hpp"
#include "progress.hpp"
#include "quote.hpp"
#include "signals.hpp"
#include "vars.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>
#include <utility>

namespace quarnel::download {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_target = "quarnel::download";
// What libcurl reads from the socket at a time (its maximum). Measured on a
// 1 GiB loopback download: 8 KiB took 1.90x the time of a bare transfer to a
// file, 64 KiB 1.65x, 512 KiB 1.45x; memory stays bounded either way.
constexpr long k_buffer_size = 512 * 1024;
// Past ten redirects libcurl fails with CURLE_TOO_MANY_REDIRECTS, which transfer_error reports as
// a redirect error.
constexpr long k_max_redirects = 10;

using Clock = std::chrono::steady_clock;

// A single write may take fewer bytes than asked, so this loops until all are written; EINTR is
// retried, and any other errno ends it with the OS text.
Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(fd, data, size);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return {};
}

// Only `text` is lower-cased, so `prefix` must be given in lower case: "Location: x" matches the
// prefix "location:".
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

// An unset variable and one set to "" are treated alike, as absent.
const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The state one transfer's callbacks share. The first error a callback meets
// is kept here and wins over libcurl's own report of the aborted transfer.
struct Transfer {
    CURL* easy = nullptr;
    int fd = -1;
    utils::TrailingSha256* hasher = nullptr;
    HttpOptions options;
    Clock::time_point start;
    Clock::time_point last_data;   // response head or latest body bytes
    bool head_done = false;        // the final response's head has arrived
    bool location_seen = false;    // in the header block being read
    bool redirect_pending = false; // the last complete head was a redirect
    // Bytes of the final response's body written to fd; download_to_stream returns this count.
    std::uint64_t written = 0;
    std::optional<std::string> error;
    // Created only when the final head arrives, with the stated length as its total if there is
    // one.
    std::optional<progress::ProgressBar> bar;

    std::string effective_url() const {
        char* url = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
        return url != nullptr ? url : "";
    }
};

// Called once per header line, status lines and the blank line included, for
// every response of a redirect chain.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    // A status line starts a new header block, so a Location seen in an earlier response must not
    // carry over.
    if (line.starts_with("HTTP/")) {
        transfer.location_seen = false;
        return length;
    }
    // Only the presence of Location is noted; libcurl reads and follows the target itself.
    if (starts_with_ci(line, "location:")) {
        transfer.location_seen = true;
        return length;
    }
    // Every other header line is passed over; only the blank line that ends a block leads on to
    // the status checks.
    if (line != "\r\n" && line != "\n") {
        return length;
    }
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) {
        return length; // an interim response; the real one follows
    }
    // A 3xx without Location, such as 304, falls through and is taken as the final response.
    if (status >= 300 && status <= 399 && transfer.location_seen) {
        transfer.redirect_pending = true; // libcurl follows it
        return length;
    }
    transfer.redirect_pending = false;
    transfer.head_done = true;
    transfer.last_data = Clock::now();
    if (auto error = http::status_error(status, transfer.effective_url())) {
        transfer.error = std::move(error);
        return 0; // aborts: an error page must not reach the file
    }
    // libcurl reports -1 when there is no Content-Length, and the bar then gets no total.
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
    // Bytes that come before head_done belong to interim or redirect responses and are discarded.
    if (!transfer.head_done) {
        return length; // the body of a redirect: not ours
    }
    if (auto written = write_all(transfer.fd, data, length); !written) {
        transfer.error = std::move(written.error());
        return 0; // a short count makes libcurl stop with a write error
    }
    transfer.written += length;
    if (transfer.hasher != nullptr) {
        // The hasher gets the running total, not this chunk's size. For example, after chunks of
        // 100 and 50 bytes it is told 150.
        transfer.hasher->written_up_to(transfer.written);
    }
    const auto now = Clock::now();
    transfer.last_data = now;
    if (transfer.bar) {
        transfer.bar->advance(length, now);
    }
    return length;
}

// libcurl calls this often while data flows and about once a second while it
// does not, which is when the head and read timeouts are enforced.
int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(context);
    const auto now = Clock::now();
    // Before the head, the time since start is checked against head_timeout. After it, the time
    // since the last body bytes is checked against read_timeout. A non-zero return aborts the
    // transfer, and the error set here is the one download_to_stream reports.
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
    if (transfer.bar) {
        transfer.bar->tick(now);
    }
    return 0;
}

// The text for a transfer that libcurl ended with an error of its own.
std::string transfer_error(const Transfer& transfer, CURLcode code, const char* detail_buffer) {
    // libcurl fills the buffer set with CURLOPT_ERRORBUFFER. When it is empty, the generic text
    // for the code is used.
    const std::string detail = *detail_buffer != '\0' ? detail_buffer : curl_easy_strerror(code);
    const std::string url = transfer.effective_url();
    // An unsupported protocol while a redirect is pending means the Location named a scheme
    // outside the allowed "http,https".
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
void set_option(CURL* easy, CURLoption option, T value) {
    // A rejected option ends the run through stop() instead of returning a Result.
    if (const CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) {
        stop("HTTP client should be created", quarnel::quoted(curl_easy_strerror(code)));
    }
}

// Proxies come from the environment through libcurl, which skips the
// upper-case HTTP_PROXY (a CGI precaution that does not apply to a command-line
// tool); it is honoured here, and no_proxy still applies to it.
void apply_upper_case_http_proxy(CURL* easy, std::string_view scheme) {
    // Only for http requests, and only when the lower-case http_proxy is unset, so the lower-case
    // variable wins when both are set.
    if (scheme != "http" || non_empty_env("http_proxy") != nullptr) {
        return;
    }
    if (const char* proxy = non_empty_env("HTTP_PROXY")) {
        set_option(easy, CURLOPT_PROXY, proxy);
    }
}

// SSL_CERT_FILE and SSL_CERT_DIR replace the built-in trust store, not add to it.
void apply_trust_store(CURL* easy) {
    const char* file = non_empty_env("SSL_CERT_FILE");
    const char* dir = non_empty_env("SSL_CERT_DIR");
    if (file == nullptr && dir == nullptr) {
        return;
    }
    // If only one variable is set, the other is passed as null, so libcurl's default for it is
    // dropped as well.
    set_option(easy, CURLOPT_CAINFO, file);
    set_option(easy, CURLOPT_CAPATH, dir);
}

// Random names for temporary files; the engine is reseeded from the system's
// entropy when names keep colliding.
class NameSource {
public:
    NameSource() { reseed(); }
    void reseed() { m_engine.seed(std::random_device{}()); }
    std::string next() {
        static constexpr std::string_view k_alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        // Each name is ".tmp-" followed by six picks from 62 characters. The leading dot keeps the
        // file out of plain directory listings.
        std::uniform_int_distribution<std::size_t> pick(0, k_alphabet.size() - 1);
        std::string name = ".tmp-";
        for (int i = 0; i < 6; ++i) {
            name += k_alphabet[pick(m_engine)];
        }
        return name;
    }

private:
    std::mt19937_64 m_engine;
};

// The folder a file next to `path` goes in; a path without a parent ends the run.
fs::path parent_folder(const fs::path& path) {
    // A root path such as "/" has no relative part and so no parent. A bare name such as "file"
    // has an empty parent, which becomes ".".
    if (path.empty() || !path.has_relative_path()) {
        stop(fmt::format("path should have a parent directory: {}", quarnel::quoted(path)));
    }
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

} // namespace

Result<bool> is_download_necessary(const fs::path& target_path, const config::ChecksumDefinition& checksum,
                                   bool skip_checksum) {
    struct stat info {};
    if (::stat(target_path.c_str(), &info) != 0) {
        // ENOTDIR, raised when a path component is a regular file, counts as missing just like
        // ENOENT. Any other stat failure, such as EACCES, is returned as an error.
        if (errno == ENOENT || errno == ENOTDIR) {
            QLOG(debug, k_target, "target doesn't exist");
            return true;
        }
        return fail(os_error_text(errno));
    }
    // The file is never read here, so an existing file counts as current whatever its content.
    if (skip_checksum) {
        QLOG(debug, k_target, "target exists; checksum not checked");
        return false;
    }
    const std::string expected = vars::find_templated_checksum(checksum);
    const auto digest = utils::calculate_checksum(target_path);
    if (!digest) {
        return fail(digest.error());
    }
    const std::string found = utils::to_hex(*digest);
    QLOG(debug, k_target, "Expected checksum: {}, found: {}", expected, found);
    if (utils::checksum_equal(expected, found)) {
        QLOG(info, k_target, "Actual checksum matches expected, skipping download");
        return false;
    }
    return true;
}

Expected expected_checksum(const config::ChecksumDefinition& checksum, bool skip_checksum) {
    if (skip_checksum) {
        // With skip_checksum no lookup happens, so a key template that cannot be filled does not
        // stop the run.
        return Expected{.verify = false, .key = {}, .checksum = std::nullopt};
    }
    auto lookup = vars::lookup_checksum(checksum);
    return Expected{.verify = true, .key = std::move(lookup.key), .checksum = std::move(lookup.value)};
}

Status verify_digest(const Expected& expected, const utils::Digest& actual, const fs::path& destination) {
    if (!expected.verify) {
        return {};
    }
    const std::string found = utils::to_hex(actual);
    // A missing checksum warns and passes. The download is then installed unverified, and its
    // digest is logged so it can be added.
    if (!expected.checksum) {
        QLOG(warn, k_target, "no checksum for key {} in definition; the download's SHA-256 is {}",
             quarnel::quoted(expected.key), found);
        return {};
    }
    if (!utils::checksum_equal(*expected.checksum, found)) {
        return fail(fmt::format("checksum mismatch for {}: expected {}, got {}", plain(destination),
                                *expected.checksum, found));
    }
    return {};
}

Result<std::uint64_t> download_to_stream(std::string_view url, int fd, utils::TrailingSha256* hasher,
                                         const HttpOptions& options) {
    const auto scheme = http::request_scheme(url);
    if (!scheme) {
        return fail(scheme.error());
    }
    const http::EasyHandle easy = http::make_easy();
    CURL* handle = easy.get();

    Transfer transfer;
    transfer.easy = handle;
    transfer.fd = fd;
    transfer.hasher = hasher;
    transfer.options = options;

    // Replacing libcurl's default Accept header also keeps its spelling ours.
    curl_slist* raw_headers = curl_slist_append(nullptr, "accept: */*");
    if (raw_headers == nullptr) {
        throw std::bad_alloc();
    }
    const http::HeaderList headers(raw_headers);

    // libcurl writes into this buffer during curl_easy_perform, so it must stay alive until
    // transfer_error has read it.
    char detail[CURL_ERROR_SIZE] = {};
    // CURLOPT_URL needs a NUL-terminated string, and a string_view need not be one.
    const std::string url_text(url);
    set_option(handle, CURLOPT_URL, url_text.c_str());
    set_option(handle, CURLOPT_HTTPGET, 1L);
    set_option(handle, CURLOPT_HTTPHEADER, headers.get());
    // Both the first request and any redirect target are limited to http and https.
    set_option(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    set_option(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set_option(handle, CURLOPT_FOLLOWLOCATION, 1L);
    set_option(handle, CURLOPT_MAXREDIRS, k_max_redirects);
    // No Accept-Encoding is sent and nothing is decoded: the bytes are the file.
    set_option(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set_option(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set_option(handle, CURLOPT_BUFFERSIZE, k_buffer_size);
    // The connect phase gets the same limit as the whole head, so libcurl itself ends a connect
    // that is slow.
    set_option(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.head_timeout.count()));
    set_option(handle, CURLOPT_ERRORBUFFER, detail);
    set_option(handle, CURLOPT_HEADERFUNCTION, on_header);
    set_option(handle, CURLOPT_HEADERDATA, &transfer);
    set_option(handle, CURLOPT_WRITEFUNCTION, on_body);
    set_option(handle, CURLOPT_WRITEDATA, &transfer);
    // The xferinfo callback, and with it the timeout checks, is called only when progress
    // reporting is on.
    set_option(handle, CURLOPT_NOPROGRESS, 0L);
    set_option(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    set_option(handle, CURLOPT_XFERINFODATA, &transfer);
    apply_upper_case_http_proxy(handle, *scheme);
    apply_trust_store(handle);

    // Set just before perform, so the head timeout counts from the start of the transfer.
    transfer.start = Clock::now();
    const CURLcode code = curl_easy_perform(handle);
    if (transfer.bar) {
        transfer.bar->finish();
    }
    // A callback's own error wins over libcurl's code for the aborted transfer, which would only
    // say that a callback failed.
    if (transfer.error) {
        return fail(std::move(*transfer.error));
    }
    if (code != CURLE_OK) {
        return fail(transfer_error(transfer, code, detail));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (auto error = http::status_error(status, transfer.effective_url())) {
        return fail(std::move(*error));
    }
    return transfer.written;
}

// ---- temporary files ----

TempFile::TempFile(Fd fd, fs::path path, int slot)
    : m_fd(std::move(fd)), m_path(std::move(path)), m_slot(slot) {}

// The moved-from object keeps no name and slot -1, so its destructor does not unlink the moved
// file.
TempFile::TempFile(TempFile&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_path(std::move(other.m_path)), m_slot(std::exchange(other.m_slot, -1)),
      m_named(std::exchange(other.m_named, false)) {}

// Whenever the name is still owned, because commit or release_unlinked did not succeed, the file
// is removed here.
TempFile::~TempFile() {
    if (m_named) {
        ::unlink(m_path.c_str());
    }
    signals::unregister_temp_path(m_slot);
}

Result<TempFile> TempFile::create_in(const fs::path& directory) {
    std::error_code error;
    // A relative directory is made absolute, so path() and the path registered with signals are
    // absolute.
    const fs::path absolute = directory.is_absolute() ? directory : fs::absolute(directory, error);
    if (error) {
        return fail(at_path(os_error_text(error.value()), directory));
    }
    // Up to 65536 names are tried. The first three use the initial seed, and the engine is
    // reseeded once before the fourth.
    constexpr int k_attempts = 1 << 16;
    constexpr int k_reseed_after = 3;
    NameSource names;
    for (int attempt = 0; attempt < k_attempts; ++attempt) {
        if (attempt == k_reseed_after) {
            names.reseed();
        }
        fs::path path = absolute / names.next();
        int slot = -1;
        Fd fd;
        {
            // An interrupt between creating the file and registering it would leave it behind.
            const signals::InterruptsBlocked blocked;
            // O_EXCL makes open fail with EEXIST when the name is taken, so an existing file is
            // never reused. The file is opened with mode 0600.
            fd.reset(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
            if (fd) {
                slot = signals::register_temp_path(path.c_str());
            }
        }
        if (fd) {
            return TempFile(std::move(fd), std::move(path), slot);
        }
        // EEXIST and EADDRINUSE both mean the name is taken, so the next name is tried. Any other
        // errno ends the search with an error for that path.
        if (errno != EEXIST && errno != EADDRINUSE) {
            return fail(at_path(os_error_text(errno), path));
        }
    }
    return fail(at_path("too many temporary files exist", absolute));
}

// The temporary file is in the destination's folder, so rename replaces the destination in one
// step. On failure the name stays owned and the destructor removes the file.
Status TempFile::commit(const fs::path& destination) {
    if (::rename(m_path.c_str(), destination.c_str()) != 0) {
        return fail(os_error_text(errno));
    }
    m_named = false;
    signals::unregister_temp_path(std::exchange(m_slot, -1));
    return {};
}

// If unlink fails, the object still owns the name, and its destructor tries the unlink again.
Result<Fd> TempFile::release_unlinked() {
    if (::unlink(m_path.c_str()) != 0) {
        return fail(at_path(os_error_text(errno), m_path));
    }
    m_named = false;
    signals::unregister_temp_path(std::exchange(m_slot, -1));
    return std::move(m_fd);
}

Status download_to_destination(std::string_view url, const fs::path& destination, const Expected& expected,
                               std::uint32_t perms) {
    // parent_folder stops the run for a destination without a parent, before any file is created.
    auto temp = TempFile::create_in(parent_folder(destination));
    if (!temp) {
        return fail(temp.error());
    }
    std::optional<utils::TrailingSha256> hasher;
    // No hasher is made when verification is off, so the bytes are never hashed.
    if (expected.verify) {
        hasher.emplace(temp->fd());
    }
    const auto fetched = download_to_stream(url, temp->fd(), hasher ? &*hasher : nullptr);
    if (!fetched) {
        return fail(fetched.error());
    }
    if (hasher) {
        // finish is given the total byte count so the digest covers the whole file.
        const auto digest = hasher->finish(*fetched);
        if (!digest) {
            return fail(digest.error());
        }
        if (auto verified = verify_digest(expected, *digest, destination); !verified) {
            return verified;
        }
    }
    // The program never appears at its destination without its permissions.
    if (::fchmod(temp->fd(), static_cast<mode_t>(perms)) != 0) {
        return fail(os_error_text(errno));
    }
    // Every earlier return leaves the temporary file to the destructor, so the destination keeps
    // its old content on any failure.
    return temp->commit(destination);
}

Result<Fd> download_to_tempfile(std::string_view url, const fs::path& path) {
    struct stat info {};
    const bool is_directory = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    // A directory gets the temporary file inside it; any other path gets it in that path's parent
    // folder.
    auto temp = TempFile::create_in(is_directory ? path : parent_folder(path));
    if (!temp) {
        return fail(temp.error());
    }
    const auto fetched = download_to_stream(url, temp->fd());
    if (!fetched) {
        return fail(fetched.error());
    }
    QLOG(debug, k_target, "Fetched {} bytes", *fetched);
    // Writing left the offset at the end of the file, so the caller would read nothing without
    // this rewind.
    if (::lseek(temp->fd(), 0, SEEK_SET) != 0) {
        return fail(at_path(os_error_text(errno), temp->path()));
    }
    return temp->release_unlinked();
}

} // namespace quarnel::download
