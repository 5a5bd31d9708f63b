#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "app/args.hpp"
#include "base/error.hpp"
#include "definition/records.hpp"
#include "install/options.hpp"

namespace quarnel::app {

// The whole program: reads the command line and the environment, runs, and
// returns the exit status (0, 1 for a definition folder that cannot be listed,
// 2 for a command-line error, 101 for a stop).
int main(int argc, char** argv);

// One run over the definition folder; a stop propagates to the caller.
int run(const Args& args);

// One entry of the definition folder. Directories (links to them included)
// are listed too, so that the run can say it skips them where they stand.
struct ListedDefinition {
    std::filesystem::path path;
    bool is_directory = false;
};

// The definition folder's entries in the order the system lists them (the
// order of a run), or the errno of a folder that cannot be read. Read in
// full before the first definition is processed.
std::expected<std::vector<ListedDefinition>, int> list_definitions(const std::filesystem::path& config_dir);

// Which definition file installs each destination in one run. Two files that
// install the same one (an editor's "tool.toml~" beside "tool.toml") get a
// warn record naming both. For a run that holds the target directory's lock
// (remove_leftovers), the folder of each destination is cleared of the
// temporary files earlier runs left behind when a definition first names it,
// before anything of this run is written there. Safe from any thread.
//
// When definitions run at once, keep_listing_order makes each one note its
// destinations only after every definition listed before it has noted its
// own or ended, so that the warn records and removals fall to the same
// definitions as in a run one at a time.
class DestinationOwners {
public:
    explicit DestinationOwners(bool remove_leftovers = false);

    void note(const definition::BinaryConfig& config, const std::filesystem::path& definition_path,
              const std::filesystem::path& target_dir);
    // Clears a folder now (the target directory, before the first definition).
    void remove_leftovers_in(const std::filesystem::path& folder);

    void keep_listing_order(std::span<const ListedDefinition> listing);
    // A definition is done (noted or not): later ones no longer wait for it.
    void ended(const std::filesystem::path& definition_path);

private:
    void remove_leftovers_once(const std::filesystem::path& folder);
    void pass_locked(const std::filesystem::path& definition_path);
    void advance_locked();

    std::mutex m_mutex;
    std::condition_variable m_turn;
    bool m_ordered = false;
    std::map<std::filesystem::path, std::size_t> m_positions; // in the listing
    std::vector<bool> m_passed;                               // noted or ended, by position
    std::size_t m_next = 0;                                   // the first position not passed
    std::map<std::filesystem::path, std::filesystem::path> m_owners;
    bool m_remove_leftovers = false;
    std::set<std::pair<dev_t, ino_t>> m_swept; // folders cleared, by device and inode
};

// Reads and parses one definition file, with the records and stops of
// process_config_file.
definition::BinaryConfig load_definition(const std::filesystem::path& path);

// Handles one definition file: reads and parses it, chooses the URL for this
// machine and runs the installer of its kind. Unusable definitions stop the
// run: "failed to read config file: " + the read error's diagnostic form
// (Os { code: 2, kind: NotFound, ... }), "failed to parse config file: " + the
// parse message in quoted form, the source URL stops, and "config file path
// should be valid UTF-8 text" when the path cannot be logged. The installer's
// error text is returned unchanged. With owners, its destinations are noted there.
Status process_config_file(const std::filesystem::path& path, const std::filesystem::path& target_dir,
                           const install::Options& options, DestinationOwners* owners = nullptr);

} // namespace quarnel::app
