#include "app/run.hpp"

#include "app/target_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>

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
#include "fetch/progress.hpp"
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

void warn_directory(const ListedDefinition& entry) {
    QLOG(warn, k_log_target, "{} is a directory, skipping", plain(entry.path));
}

void process_or_stop(const fs::path& path, const fs::path& target_dir, const install::Options& options,
                     DestinationOwners* owners) {
    const Status outcome = process_config_file(path, target_dir, options, owners);
    if (!outcome) {
        stop("config file should process successfully", quarnel::quoted(outcome.error()));
    }
}

// Up to N definitions at once, each whole on one worker thread, taken in
// listing order. A definition's records are captured and printed whole, in
// listing order, once every definition before it is done, so the output is a
// serial run's. The first failure in listing order is the run's; after any
// failure no definition starts, and those running finish (each is atomic on
// its own) and have their records printed before the stop.
class ParallelRun {
public:
    ParallelRun(std::span<const ListedDefinition> listing, const fs::path& target_dir,
                const install::Options& options, DestinationOwners& owners)
        : m_listing(listing), m_target_dir(target_dir), m_options(options), m_owners(owners),
          m_slots(listing.size()) {}

    template <class Prepare>
    void run(unsigned jobs, const Prepare& prepare) {
        const auto is_definition = [](const ListedDefinition& entry) { return !entry.is_directory; };
        const auto first =
            static_cast<std::size_t>(std::ranges::find_if(m_listing, is_definition) - m_listing.begin());
        // Up to the first definition, exactly as a serial run.
        for (std::size_t i = 0; i < first; ++i) {
            warn_directory(m_listing[i]);
        }
        if (first == m_listing.size()) {
            return;
        }
        prepare();
        // Later folders keep their place in the output.
        for (std::size_t i = first; i < m_listing.size(); ++i) {
            if (m_listing[i].is_directory) {
                log::Capture capture;
                warn_directory(m_listing[i]);
                m_slots[i].records = capture.take();
                m_slots[i].done = true;
            }
        }
        m_owners.keep_listing_order(m_listing);
        m_next = first;

        const auto definitions = static_cast<std::size_t>(std::ranges::count_if(m_listing, is_definition));
        const std::size_t workers = std::min<std::size_t>(jobs, definitions);
        // Bars need a terminal; declared before the workers, so it outlives them.
        std::optional<progress::MultiBar> bars;
        if (progress::stderr_is_terminal()) {
            bars.emplace();
        }
        std::exception_ptr failure;
        {
            std::vector<std::jthread> threads;
            {
                // Workers hold every signal back, so interrupts reach this
                // thread, whose handler removes every job's temporary files.
                sigset_t all;
                sigset_t previous;
                sigfillset(&all);
                ::pthread_sigmask(SIG_SETMASK, &all, &previous);
                for (std::size_t i = 0; i < workers; ++i) {
                    threads.emplace_back([this] { work(); });
                }
                ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            }
            failure = print_in_order(first, workers, bars ? &*bars : nullptr);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

private:
    struct Slot {
        std::string records; // formatted, as they would have been written
        std::exception_ptr failure;
        bool done = false;
    };

    void work() {
        for (;;) {
            std::size_t position = 0;
            {
                const std::lock_guard lock(m_mutex);
                while (m_next < m_listing.size() && m_listing[m_next].is_directory) {
                    ++m_next;
                }
                if (m_failed || m_next == m_listing.size()) {
                    ++m_workers_done;
                    m_changed.notify_all();
                    return;
                }
                position = m_next++;
            }
            const fs::path& path = m_listing[position].path;
            log::Capture capture;
            std::exception_ptr failure =
                catch_for_boundary([&] { process_or_stop(path, m_target_dir, m_options, &m_owners); });
            m_owners.ended(path);
            const std::lock_guard lock(m_mutex);
            Slot& slot = m_slots[position];
            slot.records = capture.take();
            slot.failure = std::move(failure);
            slot.done = true;
            m_failed = m_failed || slot.failure != nullptr;
            m_changed.notify_all();
        }
    }

    // Prints each slot's records once those before it are printed; returns
    // the first failure in listing order once every worker has ended.
    std::exception_ptr print_in_order(std::size_t first, std::size_t workers, progress::MultiBar* bars) {
        std::exception_ptr reported;
        for (std::size_t position = first; position < m_slots.size(); ++position) {
            std::string records;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_slots[position].done || m_workers_done == workers; });
                Slot& slot = m_slots[position];
                if (!slot.done) {
                    break; // never started: an earlier definition failed
                }
                if (reported && m_listing[position].is_directory) {
                    continue; // a run one at a time would not have got this far
                }
                records = std::move(slot.records);
                if (slot.failure && !reported) {
                    reported = slot.failure;
                }
            }
            if (bars != nullptr) {
                bars->print(records);
            } else {
                (void)write_all(STDERR_FILENO, records);
            }
        }
        return reported;
    }

    std::span<const ListedDefinition> m_listing;
    const fs::path& m_target_dir;
    const install::Options& m_options;
    DestinationOwners& m_owners;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Slot> m_slots;      // one per listing entry
    std::size_t m_next = 0;         // the next entry to take
    bool m_failed = false;          // no definition starts after a failure
    std::size_t m_workers_done = 0; // workers that took their last definition
};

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

namespace {

// The destinations a definition installs, as written in it.
std::vector<std::string_view> destinations_of(const definition::BinaryConfig& config) {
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
    return dests;
}

} // namespace

DestinationOwners::DestinationOwners(bool remove_leftovers) : m_remove_leftovers(remove_leftovers) {}

void DestinationOwners::remove_leftovers_once(const fs::path& folder) {
    struct stat info {};
    // A folder that does not exist yet holds nothing left behind; the
    // installer reports it when it needs it.
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return;
    }
    // By identity, not by spelling: "bin", "bin/." and a link to it are one
    // folder, swept once, before anything of this run is written there.
    if (m_swept.emplace(info.st_dev, info.st_ino).second) {
        remove_leftovers(folder);
    }
}

void DestinationOwners::keep_listing_order(std::span<const ListedDefinition> listing) {
    const std::lock_guard lock(m_mutex);
    m_ordered = true;
    m_passed.assign(listing.size(), false);
    for (std::size_t position = 0; position < listing.size(); ++position) {
        m_positions.emplace(listing[position].path, position);
        m_passed[position] = listing[position].is_directory;
    }
    advance_locked();
}

void DestinationOwners::advance_locked() {
    while (m_next < m_passed.size() && m_passed[m_next]) {
        ++m_next;
    }
    m_turn.notify_all();
}

void DestinationOwners::pass_locked(const fs::path& definition_path) {
    if (const auto found = m_positions.find(definition_path); found != m_positions.end()) {
        m_passed[found->second] = true;
        advance_locked();
    }
}

void DestinationOwners::ended(const fs::path& definition_path) {
    const std::lock_guard lock(m_mutex);
    pass_locked(definition_path);
}

void DestinationOwners::note(const definition::BinaryConfig& config, const fs::path& definition_path,
                             const fs::path& target_dir) {
    std::unique_lock lock(m_mutex);
    if (m_ordered) {
        // Every definition before this one has started (they are taken in
        // listing order) and reaches its note or its end without waiting on
        // a later one, so this wait always ends.
        const auto found = m_positions.find(definition_path);
        if (found != m_positions.end()) {
            const std::size_t position = found->second;
            m_turn.wait(lock, [&] { return m_next >= position; });
        }
    }
    for (const std::string_view dest : destinations_of(config)) {
        const fs::path destination = (target_dir / dest).lexically_normal();
        const auto [owner, added] = m_owners.try_emplace(destination, definition_path);
        if (!added && owner->second != definition_path) {
            QLOG(warn, k_log_target, "{} is installed by both {} and {}; each run installs it twice",
                 plain(destination), plain(owner->second), plain(definition_path));
        }
        if (m_remove_leftovers) {
            remove_leftovers_once((target_dir / dest).parent_path());
        }
    }
    pass_locked(definition_path);
}

void DestinationOwners::remove_leftovers_in(const fs::path& folder) {
    const std::lock_guard lock(m_mutex);
    remove_leftovers_once(folder);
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
    options.http.retries = args.retries.value_or(k_default_retries);
    options.verify = args.verify;

    const auto listing = list_definitions(config_dir);
    if (!listing) {
        return listing_failed(listing.error());
    }
    if (args.status) {
        return report_status(*listing, target_dir, options, args.json);
    }

    // A dry run changes nothing, so it neither waits for another run nor
    // removes what another run may still be writing.
    DestinationOwners owners(!args.dry_run);
    Fd target_lock;
    // The install record of the target directory: read once the lock is
    // held, saved after each install.
    std::unique_ptr<install::InstallRecord> record;
    bool prepared = false;
    // Before the first definition: the target check, then the lock for the
    // rest of the run, the leftovers of killed runs, and the record.
    const auto prepare = [&] {
        prepared = true;
        check_target_dir(target_dir, default_target, args.dry_run);
        if (!args.dry_run) {
            target_lock = value_or_stop(lock_target_dir(target_dir), "target directory should be locked");
            owners.remove_leftovers_in(target_dir);
        }
        record = open_run_record(target_dir, options.dry_run);
        options.record = record.get();
    };
    // After the last definition, when every one succeeded.
    const auto finish = [&] {
        if (args.prune) {
            // Without definitions there is nothing to install, but all the
            // more to prune.
            if (!prepared) {
                prepare();
            }
            if (record) {
                prune(*record, options.dry_run);
            }
        }
        save_run_record(record.get());
    };
    const unsigned jobs = args.jobs.value_or(1);
    if (jobs > 1) {
        ParallelRun(*listing, target_dir, options, owners).run(jobs, prepare);
        finish();
        return 0;
    }
    for (const ListedDefinition& entry : *listing) {
        if (entry.is_directory) {
            warn_directory(entry);
            continue;
        }
        if (!prepared) {
            prepare();
        }
        process_or_stop(entry.path, target_dir, options, &owners);
    }
    finish();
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
    Args args = read_args(argc, argv);
    read_counts(args, argc, argv);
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
