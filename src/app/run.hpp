#pragma once

#include <expected>
#include <filesystem>
#include <map>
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
// warn record naming both.
class DestinationOwners {
public:
    void note(const definition::BinaryConfig& config, const std::filesystem::path& definition_path,
              const std::filesystem::path& target_dir);

private:
    std::map<std::filesystem::path, std::filesystem::path> m_owners;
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
