/*
 * Creates temporary files with random names beside their destinations and settles what becomes of
 * them. TempFile makes an exclusive file named ".tmp-" plus six random characters and registers it
 * with the interrupt handling, so an interrupted run removes it. Each TempFile is renamed into
 * place by commit, unlinked and handed over as a bare descriptor by release_unlinked, or unlinked
 * by its destructor. StagedFile builds installs on it: finish checks the digest, sets the
 * permissions, renames the file and returns the stamp to record. download_to_tempfile fetches into
 * a file that has no name.
 */
#include "install/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "definition/selection.hpp"
#include "fetch/http.hpp"
#include "install/perms.hpp"

namespace quarnel::install {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_log_target = "quarnel::download";

constexpr std::string_view k_temp_prefix = ".tmp-";
// 62 characters in each of six places give 62^6 names, about 5.7e10.
constexpr std::string_view k_name_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t k_random_length = 6;

// Random names for temporary files; the engine is reseeded from the system's
// entropy when names keep colliding.
class NameSource {
public:
    NameSource() { reseed(); }
    void reseed() { m_engine.seed(std::random_device{}()); }
    std::string next() {
        std::uniform_int_distribution<std::size_t> pick(0, k_name_alphabet.size() - 1);
        std::string name(k_temp_prefix);
        for (std::size_t i = 0; i < k_random_length; ++i) {
            name += k_name_alphabet[pick(m_engine)];
        }
        return name;
    }

private:
    std::mt19937_64 m_engine;
};

} // namespace

bool is_temp_file_name(std::string_view name) {
    // Accepts only names built like the ones this code makes: exactly 11 characters, ".tmp-"
    // followed by six alphabet characters. ".tmp-a1B2c3" passes; ".tmp-a1B2c" and ".tmp-a1B2c_" do
    // not.
    if (name.size() != k_temp_prefix.size() + k_random_length || !name.starts_with(k_temp_prefix)) {
        return false;
    }
    return name.substr(k_temp_prefix.size()).find_first_not_of(k_name_alphabet) == std::string_view::npos;
}

ChecksumCheck checksum_check(const definition::ChecksumDefinition& checksum, bool skip_checksum) {
    if (skip_checksum) {
        return ChecksumCheck{.verify = false, .key = {}, .checksum = std::nullopt};
    }
    auto lookup = value_or_stop(definition::lookup_checksum(checksum));
    // The key is kept even when the definition has no value for it, so the warning in
    // verify_digest can name it.
    return ChecksumCheck{.verify = true, .key = std::move(lookup.key), .checksum = std::move(lookup.value)};
}

Status verify_digest(const ChecksumCheck& check, const Digest& actual, const fs::path& destination) {
    if (!check.verify) {
        return {};
    }
    const std::string found = to_hex(actual);
    if (!check.checksum) {
        QLOG(warn, k_log_target, "no checksum for key {} in definition; the download's SHA-256 is {}",
             quarnel::quoted(check.key), found);
        return {};
    }
    if (!checksum_equal(*check.checksum, found)) {
        return fail(fmt::format("checksum mismatch for {}: expected {}, got {}", plain(destination),
                                *check.checksum, found));
    }
    return {};
}

fs::path parent_folder(const fs::path& path) {
    // An empty path, or a bare root such as "/", has no parent to write beside and stops the run.
    // "gh" gives ".", and "/usr/bin/gh" gives "/usr/bin".
    if (path.empty() || !path.has_relative_path()) {
        stop(fmt::format("path should have a parent directory: {}", quarnel::quoted(path)));
    }
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// ---- temporary files ----

TempFile::TempFile(Fd fd, fs::path path, interrupts::TempPathEntry registration)
    : m_fd(std::move(fd)), m_path(std::move(path)), m_registration(registration) {}

TempFile::TempFile(TempFile&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_path(std::move(other.m_path)),
      m_registration(std::exchange(other.m_registration, {})), m_named(std::exchange(other.m_named, false)) {}

TempFile::~TempFile() {
    // A file that is still named was neither committed nor released, so it is a leftover and is
    // removed.
    if (m_named) {
        ::unlink(m_path.c_str());
    }
    interrupts::unregister_temp_path(m_registration);
}

Result<TempFile> TempFile::create_in(const fs::path& directory) {
    std::error_code error;
    // The registered path is absolute, so it names the same file whatever the working directory is
    // later.
    const fs::path absolute = directory.is_absolute() ? directory : fs::absolute(directory, error);
    if (error) {
        return fail(at_path(os_error_text(error.value()), directory));
    }
    constexpr int k_attempts = 1 << 16;
    constexpr int k_reseed_after = 3;
    NameSource names;
    for (int attempt = 0; attempt < k_attempts; ++attempt) {
        // After three taken names in a row, the engine is reseeded once from std::random_device.
        if (attempt == k_reseed_after) {
            names.reseed();
        }
        fs::path path = absolute / names.next();
        Fd fd;
        Result<interrupts::TempPathEntry> registration = interrupts::TempPathEntry();
        {
            // An interrupt between creating the file and registering it would leave it behind.
            const interrupts::InterruptsBlocked blocked;
            // O_EXCL makes open fail with EEXIST on a name that is taken, rather than opening the
            // existing file; 0600 keeps the file private.
            fd.reset(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
            if (fd) {
                registration = interrupts::register_temp_path(path.c_str());
                if (!registration) {
                    // A file an interrupt could not remove is not made at all.
                    ::unlink(path.c_str());
                }
            }
        }
        if (fd) {
            if (!registration) {
                return fail(at_path(registration.error(), path));
            }
            return TempFile(std::move(fd), std::move(path), *registration);
        }
        // A taken name leads to another try; any other error ends the search at once.
        if (errno != EEXIST && errno != EADDRINUSE) {
            return fail(at_path(os_error_text(errno), path));
        }
    }
    return fail(at_path("too many temporary files exist", absolute));
}

Status TempFile::commit(const fs::path& destination) {
    // On failure the file stays named and registered, so the destructor still removes it.
    if (::rename(m_path.c_str(), destination.c_str()) != 0) {
        return fail(os_error_text(errno));
    }
    m_named = false;
    interrupts::unregister_temp_path(std::exchange(m_registration, {}));
    return {};
}

Result<Fd> TempFile::release_unlinked() {
    if (::unlink(m_path.c_str()) != 0) {
        return fail(at_path(os_error_text(errno), m_path));
    }
    m_named = false;
    interrupts::unregister_temp_path(std::exchange(m_registration, {}));
    // The TempFile keeps an empty descriptor afterwards; only the returned Fd refers to the file.
    return std::move(m_fd);
}

// ---- staged files ----

Result<StagedFile> StagedFile::create_for(const fs::path& destination) {
    // The temporary file sits in the destination's folder, because rename cannot move a file from
    // one file system to another.
    TRY_ASSIGN(TempFile temp, TempFile::create_in(parent_folder(destination)));
    return StagedFile(std::move(temp), destination);
}

Result<FileStamp> StagedFile::finish(const std::optional<Digest>& digest, const ChecksumCheck& check,
                                     std::uint32_t perms) {
    if (digest) {
        // With no digest, nothing was hashed and no check is made.
        TRY(verify_digest(check, *digest, m_destination));
    }
    // Before the rename: a program never appears at its destination without its
    // permission bits, even when the process dies right after.
    warn_risky_perms(m_destination, perms);
    if (::fchmod(m_temp.fd(), static_cast<mode_t>(perms)) != 0) {
        return fail(os_error_text(errno));
    }
    TRY(m_temp.commit(m_destination));
    // After the rename, which moves the change time on most file systems.
    struct stat info {};
    // fstat on the descriptor that is still open reads the file now at the destination without
    // looking the path up again.
    if (::fstat(m_temp.fd(), &info) != 0) {
        return fail(at_path(os_error_text(errno), m_destination));
    }
    return settled_stamp(info);
}

Result<Fd> download_to_tempfile(std::string_view url, const fs::path& path, const fetch::HttpOptions& http) {
    struct stat info {};
    // A directory path is used as the folder itself; any other path, whether it exists or not,
    // uses its parent.
    const bool is_directory = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    TRY_ASSIGN(TempFile temp, TempFile::create_in(is_directory ? path : parent_folder(path)));
    // Nameless before the first byte arrives: a run killed while downloading
    // leaves nothing in the cache folder, which runs on other target
    // directories share and which no run may therefore clear.
    const fs::path temp_path = temp.path();
    TRY_ASSIGN(Fd file, temp.release_unlinked());
    TRY_ASSIGN(const std::uint64_t fetched, fetch::download_to_stream(url, file.get(), nullptr, http));
    QLOG(debug, k_log_target, "Fetched {} bytes", fetched);
    // The download left the offset at the end of the file; the caller reads from the start.
    if (::lseek(file.get(), 0, SEEK_SET) != 0) {
        return fail(at_path(os_error_text(errno), temp_path));
    }
    return file;
}

} // namespace quarnel::install
