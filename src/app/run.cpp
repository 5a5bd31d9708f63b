#include "app/run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <type_traits>
#include <unistd.h>

#include <fmt/format.h>

#include "app/prune.hpp"
#include "app/run_record.hpp"
#include "app/status.hpp"
#include "base/dirs.hpp"
#include "base/fd.hpp"
#include "base/interrupts.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "definition/debug_form.hpp"
#include "definition/machine.hpp"
#include "definition/reader.hpp"
#include "definition/selection.hpp"
#include "install/archive_members.hpp"
#include "install/direct.hpp"

namespace quarnel::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_log_target = "quarnel";
constexpr const char* k_config_log_target = "quarnel::config";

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
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The whole file as UTF-8 text, or the diagnostic form of what went wrong.
Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return fail(os_error_debug(errno));
    }
    std::string text;
    std::array<std::byte, 16384> buffer{};
    const int errnum = read_to_end(fd.get(), buffer, [&](std::span<const std::byte> piece) {
        text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    });
    if (errnum != 0) {
        return fail(os_error_debug(errnum));
    }
    if (!is_valid_utf8(text)) {
        return fail("Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }");
    }
    return text;
}

// Run before the first definition: a missing or read-only target directory
// would otherwise show up only after a whole download.
void check_target_dir(const fs::path& target_dir, bool is_default, bool dry_run) {
    std::string problem;
    bool missing = false;
    struct stat info {};
    if (::stat(target_dir.c_str(), &info) != 0) {
        missing = errno == ENOENT;
        problem = os_error_text(errno);
    } else if (!S_ISDIR(info.st_mode)) {
        problem = "not a directory";
    } else if (::access(target_dir.c_str(), W_OK | X_OK) != 0) {
        problem = os_error_text(errno);
    }
    if (problem.empty()) {
        return;
    }
    std::string message = fmt::format("target directory {} is not usable: {}", quoted(target_dir), problem);
    if (is_default && missing) {
        message += fmt::format("; create it with `mkdir -p {}` or choose another with --target-dir",
                               plain(target_dir));
    }
    if (dry_run) {
        QLOG(warn, k_log_target, "{}", message);
        return;
    }
    stop(std::move(message));
}

} // namespace

std::expected<std::vector<ListedDefinition>, int> list_definitions(const fs::path& config_dir) {
    DirHandle listing(::opendir(config_dir.c_str()));
    if (!listing) {
        return std::unexpected(errno);
    }
    std::vector<ListedDefinition> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return std::unexpected(errno);
            }
            return entries;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        fs::path path = config_dir / name;
        const bool is_directory = is_directory_following_links(path);
        entries.push_back({std::move(path), is_directory});
    }
}

void DestinationOwners::note(const definition::BinaryConfig& config, const fs::path& definition_path,
                             const fs::path& target_dir) {
    std::vector<std::string_view> dests;
    std::visit(
        [&](const auto& definition) {
            using Kind = std::decay_t<decltype(definition)>;
            if constexpr (std::is_same_v<Kind, definition::DirectBinaryDefinition>) {
                dests.push_back(definition.dest);
            } else {
                for (const auto& member : definition.members) {
                    dests.push_back(member.dest);
                }
            }
        },
        config.definition);
    for (const std::string_view dest : dests) {
        const fs::path destination = (target_dir / dest).lexically_normal();
        const auto [owner, added] = m_owners.try_emplace(destination, definition_path);
        if (!added && owner->second != definition_path) {
            QLOG(warn, k_log_target, "{} is installed by both {} and {}; each run installs it twice",
                 plain(destination), plain(owner->second), plain(definition_path));
        }
    }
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
    const bool default_target = !args.target_dir;
    if (args.target_dir) {
        target_dir = *args.target_dir;
    } else if (auto bin = dirs::executable_dir()) {
        target_dir = *bin;
    } else {
        stop("target directory not given and auto-detection failed");
    }

    QLOG(debug, k_log_target, "config directory: {}", quoted(config_dir));
    QLOG(debug, k_log_target, "target directory: {}", quoted(target_dir));

    install::Options options;
    options.skip_checksum = args.skip_checksum;
    options.dry_run = args.dry_run;
    options.verify = args.verify;

    const auto listing = list_definitions(config_dir);
    if (!listing) {
        return listing_failed(listing.error());
    }
    if (args.status) {
        return report_status(*listing, target_dir, options, args.json);
    }

    // The install record of the target directory, read once before the
    // first definition and saved after each install.
    const auto record = open_run_record(target_dir, options.dry_run);
    options.record = record.get();

    DestinationOwners owners;
    bool target_checked = false;
    for (const ListedDefinition& entry : *listing) {
        if (entry.is_directory) {
            QLOG(warn, k_log_target, "{} is a directory, skipping", plain(entry.path));
            continue;
        }
        if (!target_checked) {
            check_target_dir(target_dir, default_target, args.dry_run);
            target_checked = true;
        }
        const Status outcome = process_config_file(entry.path, target_dir, options, &owners);
        if (!outcome) {
            stop("config file should process successfully", quarnel::quoted(outcome.error()));
        }
    }
    if (args.prune && record) {
        prune(*record, options.dry_run);
    }
    save_run_record(record.get());
    return 0;
}

definition::BinaryConfig load_definition(const std::filesystem::path& path) {
    if (log::would_log(log::Level::info, k_config_log_target)) {
        if (!is_valid_utf8(path.native())) {
            stop("config file path should be valid UTF-8 text", quarnel::quoted(path));
        }
        QLOG(info, k_config_log_target, "processing {}", path.native());
    }

    definition::BinaryConfig config;
    {
        // The text is only needed until it is parsed.
        auto text = read_utf8_file(path);
        if (!text) {
            stop("failed to read config file", text.error());
        }
        auto parsed = definition::parse_definition(*text);
        if (!parsed) {
            stop("failed to parse config file", quarnel::quoted(parsed.error()));
        }
        config = std::move(*parsed);
    }
    QLOG(debug, k_config_log_target, "config: {}", definition::debug_form(config));
    return config;
}

Status process_config_file(const std::filesystem::path& path, const std::filesystem::path& target_dir,
                           const install::Options& options, DestinationOwners* owners) {
    const definition::BinaryConfig config = load_definition(path);
    if (owners != nullptr) {
        owners->note(config, path, target_dir);
    }

    const auto variables = value_or_stop(definition::current_machine_vars());
    const std::string url = value_or_stop(definition::choose_url(config, variables));
    install::Options definition_options = options;
    definition_options.definition = path;

    return std::visit(
        [&](const auto& definition) -> Status {
            using Kind = std::decay_t<decltype(definition)>;
            if constexpr (std::is_same_v<Kind, definition::DirectBinaryDefinition>) {
                return install::process_direct_definition(url, definition, target_dir, definition_options);
            } else if constexpr (std::is_same_v<Kind, definition::ZipBinaryDefinition>) {
                return install::process_zip_definition(url, definition, target_dir, definition_options);
            } else {
                return install::process_tar_definition(url, definition, target_dir, definition_options);
            }
        },
        config.definition);
}

int main(int argc, char** argv) {
    const Args args = read_args(argc, argv);
    log::init_from_environment();
    interrupts::install_interrupt_cleanup();
    try {
        return run(args);
    } catch (const Stop& stopped) {
        fmt::print(stderr, "quarnel: {}\n", redact_secrets(stopped.message));
        return 101;
    } catch (const std::exception& error) {
        fmt::print(stderr, "quarnel: {}\n", redact_secrets(error.what()));
        return 101;
    }
}

} // namespace quarnel::app
