#pragma once

#include <filesystem>

#include "app/args.hpp"
#include "base/error.hpp"

namespace quarnel::app {

// The whole program: reads the command line and the environment, runs, and
// returns the exit status (0, 1 for a definition folder that cannot be listed,
// 2 for a command-line error, 101 for a stop).
int main(int argc, char** argv);

// One run over the definition folder; a stop propagates to the caller.
int run(const Args& args);

// Handles one definition file: reads and parses it, chooses the URL for this
// machine and runs the installer of its kind. Unusable definitions stop the
// run: "failed to read config file: " + the read error's diagnostic form
// (Os { code: 2, kind: NotFound, ... }), "failed to parse config file: " + the
// parse message in quoted form, the source URL stops, and "config file path
// should be valid UTF-8 text" when the path cannot be logged. The installer's
// error text is returned unchanged.
Status process_config_file(const std::filesystem::path& path, const std::filesystem::path& target_dir,
                           bool skip_checksum, bool dry_run);

} // namespace quarnel::app
