/*
 * Installs the members of a tar archive download. process_tar_definition fills the URL template
 * and keeps only the members whose destinations need updating. It then downloads the archive into
 * a temporary file, picks a decoder from the extension of the URL's last path segment, and passes
 * the stream to extract_members. extract_members walks the entries once, strips leading components
 * and matches them against the members' dest by path components. write_member streams each match
 * through a temp file, hashing as it writes, then verifies the digest and sets permissions before
 * committing. Bad templates, URLs and unreadable archives stop the run; write failures return as
 * errors.
 */
#include "definitions/tar.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <curl/curl.h>

#include "dirs.hpp"
#include "download.hpp"
#include "log.hpp"
#include "quote.hpp"
#include "tarball.hpp"
#include "template.hpp"
#include "utils.hpp"
#include "vars.hpp"

namespace quarnel::definitions::tar {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_target = "quarnel::definitions::tar";
// Entry data is copied in 64 KiB pieces through one buffer that every member shares.
constexpr std::size_t k_copy_buffer_size = 64 * 1024;

// Deleters that release libcurl handles and strings on every return path.
struct CurlUrlCleanup {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

// The URL standard's path percent-encode set, for the bytes libcurl leaves as they are.
bool needs_percent_encoding(unsigned char byte) {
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
        // Control bytes and everything outside printable ASCII are encoded, including each byte of
        // a multi-byte UTF-8 character.
        return byte < 0x20 || byte > 0x7E;
    }
}

// Each flagged byte becomes '%' and two uppercase hex digits taken from its high and low nibbles,
// so a space becomes %20.
std::string percent_encode_segment(std::string_view segment) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : segment) {
        const auto byte = static_cast<unsigned char>(c);
        if (needs_percent_encoding(byte)) {
            encoded += '%';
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

// The unique_ptr frees libcurl's string on both the error and success paths, and a null result
// becomes the empty string.
Result<std::string> url_part(CURLU* handle, CURLUPart part) {
    char* raw = nullptr;
    const CURLUcode rc = curl_url_get(handle, part, &raw, 0);
    std::unique_ptr<char, CurlFree> text(raw);
    if (rc != CURLUE_OK) {
        return fail(curl_url_strerror(rc));
    }
    return std::string(text ? text.get() : "");
}

// Creates a folder and its missing ancestors (0777 before the umask).
Status make_directories(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        return fail(os_error_text(error.value()));
    }
    return {};
}

// Loops because write may store fewer bytes than asked, and retries on EINTR. Any other failure
// returns the errno text.
Status write_all(int fd, const std::byte* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

void log_extraction(std::string_view stripped, const fs::path& destination, std::uint32_t perms, bool dry_run) {
    QLOG(info, k_target, "will extract '{}' into '{}' with permissions {:o}{}", plain_text(stripped),
         plain(destination), perms, dry_run ? " -- dry run, skipping" : "");
}

// Writes the current entry's data to destination through a temporary file in
// its folder, so the previous file stays intact until the new one is complete
// and verified, and a running program can be replaced.
Status write_member(tarball::TarReader& reader, const config::TarMemberDefinition& member,
                    std::string_view stripped, const fs::path& destination, bool skip_checksum,
                    std::vector<std::byte>& buffer) {
    // A destination with no parent part puts the folder and the temp file in the working
    // directory.
    fs::path folder = destination.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    if (auto made = make_directories(folder); !made) {
        return made;
    }
    auto temp = download::TempFile::create_in(folder);
    if (!temp) {
        stop("destination file should open successfully", quarnel::quoted(temp.error()));
    }
    log_extraction(stripped, destination, member.perms, false);

    const download::Expected expected = download::expected_checksum(member.checksum, skip_checksum);
    utils::Sha256 hasher;
    // read_data gives 0 at the end of the current entry's data. Each piece is written before it is
    // hashed, so the digest follows the written bytes.
    for (;;) {
        auto count = reader.read_data(buffer);
        if (!count) {
            return fail(count.error());
        }
        if (*count == 0) {
            break;
        }
        if (auto written = write_all(temp->fd(), buffer.data(), *count); !written) {
            return fail(at_path(written.error(), temp->path()));
        }
        hasher.update(buffer.data(), *count);
    }
    // Verification comes before fchmod and commit, so a mismatch returns before destination is
    // touched.
    if (auto verified = download::verify_digest(expected, hasher.finish(), destination); !verified) {
        return verified;
    }
    // The permissions are set on the open temp file before commit.
    if (::fchmod(temp->fd(), static_cast<mode_t>(member.perms)) != 0) {
        return fail(os_error_text(errno));
    }
    return temp->commit(destination);
}

} // namespace

Result<std::string> last_path_segment(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) {
        return fail("URL contains a NUL character");
    }
    std::unique_ptr<CURLU, CurlUrlCleanup> handle(curl_url());
    if (!handle) {
        return fail("cannot allocate memory");
    }
    // Any scheme parses, as in the URL standard; the download decides what it fetches.
    const std::string text(url);
    if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return fail(curl_url_strerror(rc));
    }
    auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
    if (!scheme) {
        return fail(scheme.error());
    }
    auto path = url_part(handle.get(), CURLUPART_PATH);
    if (!path) {
        return fail(path.error());
    }
    // For special schemes a backslash also ends a segment; other schemes keep it. A path ending in
    // '/' gives an empty segment.
    const std::size_t cut = path->find_last_of(is_special_scheme(*scheme) ? "/\\" : "/");
    const std::string_view segment =
        cut == std::string::npos ? std::string_view(*path) : std::string_view(*path).substr(cut + 1);
    return percent_encode_segment(segment);
}

// Returns the text after the last dot. A name whose only dot is its first character, like ".tgz",
// has none, and "a.tar.gz" gives "gz".
std::optional<std::string_view> file_name_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

Status extract_members(decode::Decoder decoder, std::span<const config::TarMemberDefinition* const> update_list,
                       const fs::path& target_dir, std::uint8_t strip_components, bool skip_checksum,
                       bool dry_run) {
    auto reader = tarball::TarReader::open(std::move(decoder));
    if (!reader) {
        stop("tar archive should be readable", quarnel::quoted(reader.error()));
    }
    // Each wanted dest is split into components once, so entries are compared by component lists
    // rather than by raw text.
    std::vector<std::vector<tarball::PathComponent>> wanted;
    wanted.reserve(update_list.size());
    for (const config::TarMemberDefinition* member : update_list) {
        wanted.push_back(tarball::path_components(member->dest));
    }
    std::vector<std::byte> buffer(k_copy_buffer_size);
    for (;;) {
        auto entry_path = reader->next_entry();
        if (!entry_path) {
            stop("tar archive should be readable", quarnel::quoted(entry_path.error()));
        }
        // An empty optional ends the archive. Members never met are left as they were, with no
        // error.
        if (!*entry_path) {
            return {};
        }
        const std::string stripped = tarball::strip_components_from(**entry_path, strip_components);
        QLOG(debug, k_target, "tar member: {}", quarnel::quoted(stripped));

        const auto components = tarball::path_components(stripped);
        const config::TarMemberDefinition* member = nullptr;
        // The first member with equal components wins. An entry matching none is skipped without
        // reading its data.
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (wanted[i] == components) {
                member = update_list[i];
                break;
            }
        }
        if (member == nullptr) {
            continue;
        }
        // The stripped path has the member's own components: the file lands where
        // the definition says, never where an entry's raw name would point.
        const fs::path destination = target_dir / stripped;
        if (dry_run) {
            log_extraction(stripped, destination, member->perms, true);
            continue;
        }
        // A write error ends extraction with that error, and files already written stay in place.
        if (auto written = write_member(*reader, *member, stripped, destination, skip_checksum, buffer);
            !written) {
            return written;
        }
    }
}

Status process_tar_definition(std::string_view url, const config::TarBinaryDefinition& definition,
                              const fs::path& target_dir, bool skip_checksum, bool dry_run) {
    // Fresh machine variables fill the URL; a fill error or invalid URL stops the run rather than
    // returning.
    const vars::MachineVars variables = vars::current_machine_vars();
    auto final_url = fill_template(url, variables);
    if (!final_url) {
        stop("template URL should interpolate correctly", to_string(final_url.error()));
    }
    auto file_name = last_path_segment(*final_url);
    if (!file_name) {
        stop("template URL should be valid", quarnel::quoted(file_name.error()));
    }

    // Decided before anything is fetched; a destination that cannot be read
    // counts as current.
    std::vector<const config::TarMemberDefinition*> update_list;
    for (const config::TarMemberDefinition& member : definition.members) {
        auto needed = download::is_download_necessary(target_dir / member.dest, member.checksum, skip_checksum);
        if (needed && *needed) {
            update_list.push_back(&member);
        }
    }
    if (update_list.empty()) {
        QLOG(info, k_target, "No members to update, skipping");
        return {};
    }

    const auto cache = dirs::cache_dir();
    if (!cache) {
        stop("should be able to find cache directory");
    }
    // Only names the folder of the download and its extension picks the
    // decoder: no file is ever created under this exact path.
    const fs::path archive_path = *cache / "quarnel" / *file_name;
    if (auto made = make_directories(archive_path.parent_path()); !made) {
        return made;
    }
    QLOG(debug, k_target, "Fetching tar from {} into {}", quarnel::quoted(*final_url), quarnel::quoted(archive_path));
    auto archive = download::download_to_tempfile(*final_url, archive_path);
    if (!archive) {
        return fail(archive.error());
    }

    // The last extension alone picks the compression: "tool.tar.gz" passes "gz" to
    // compression_for_extension. A missing or unknown extension stops the run.
    const auto extension = file_name_extension(*file_name);
    if (!extension) {
        stop("archive file name should have an extension", quarnel::quoted(*file_name));
    }
    const auto compression = decode::compression_for_extension(*extension);
    if (!compression) {
        stop("not yet implemented: unimplemented");
    }
    auto decoder = decode::make_decoder(*compression, std::move(*archive));
    if (!decoder) {
        return fail(decoder.error());
    }
    // update_list points into definition.members, which outlives this call.
    return extract_members(std::move(*decoder), update_list, target_dir, definition.strip_components,
                           skip_checksum, dry_run);
}

} // namespace quarnel::definitions::tar
