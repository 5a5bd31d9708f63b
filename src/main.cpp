#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "args.hpp"
#include "config.hpp"
#include "dirs.hpp"
#include "error.hpp"
#include "log.hpp"
#include "quote.hpp"
#include "signals.hpp"

namespace fs = std::filesystem;
using namespace quarnel;

namespace {

constexpr const char* k_target = "quarnel";

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Status 1 with the system error, for a listing that cannot be read.
int listing_failed(int errnum) {
    fmt::print(stderr, "Error: {}\n", os_error_debug(errnum));
    return 1;
}

bool is_directory_following_links(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int run(const Args& args) {
    // Both directory stops come before the first record and before the listing.
    const auto config_home = dirs::config_dir();
    fs::path config_dir;
    if (args.config_dir) {
        config_dir = *args.config_dir;
    } else if (config_home) {
        config_dir = *config_home / "binaries";
    } else {
        stop("config directory not given and auto-detection failed");
    }

    fs::path target_dir;
    if (args.target_dir) {
        target_dir = *args.target_dir;
    } else if (auto bin = dirs::executable_dir()) {
        target_dir = *bin;
    } else {
        stop("target directory not given and auto-detection failed");
    }

    QLOG(debug, k_target, "config directory: {}", quoted(config_dir));
    QLOG(debug, k_target, "target directory: {}", quoted(target_dir));

    DirHandle listing(::opendir(config_dir.c_str()));
    if (!listing) {
        return listing_failed(errno);
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return listing_failed(errno);
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const fs::path path = config_dir / name;
        if (is_directory_following_links(path)) {
            QLOG(warn, k_target, "{} is a directory, skipping", plain(path));
            continue;
        }
        const Status outcome =
            config::process_config_file(path, target_dir, args.skip_checksum, args.dry_run);
        if (!outcome) {
            stop("config file should process successfully", quarnel::quoted(outcome.error()));
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const Args args = read_args(argc, argv);
    log::init_from_environment();
    signals::install_interrupt_cleanup();
    try {
        return run(args);
    } catch (const Stop& stopped) {
        fmt::print(stderr, "quarnel: {}\n", stopped.message);
        return 101;
    } catch (const std::exception& error) {
        fmt::print(stderr, "quarnel: {}\n", error.what());
        return 101;
    }
}
