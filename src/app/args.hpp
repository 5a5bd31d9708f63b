#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace quarnel::app {

// The options of one run. The two paths are the arguments' text unchanged (no
// tilde expansion, no normalisation); "--config-dir=" yields an empty text.
struct Args {
    bool skip_checksum = false;
    bool dry_run = false;
    std::optional<std::string> config_dir;
    std::optional<std::string> target_dir;
    bool status = false; // report each destination's state; change nothing
    bool json = false;   // the status as JSON
    bool prune = false;  // remove what the record says was installed and no definition names
    bool verify = false; // hash every installed file, trusting no stat
};

// What the command line asks for when it is not a run: text for standard
// output with status 0 (help, version) or for standard error with status 2.
struct ArgsExit {
    std::string text;
    int status = 0;
};

// Reads the process arguments; argv[0]'s file name is the program name shown
// in the usage line. Arguments are read in order and the first help, version
// or error decides. Error texts end with the usage line and a hint at
// '--help': "unexpected argument '{}' found", "the argument '{}' cannot be used
// multiple times", "a value is required for '{}' but none was supplied",
// "unexpected value '{}' for '{}' found; no more were expected", "invalid
// UTF-8 was detected". The environment is not consulted.
std::variant<Args, ArgsExit> parse_args(std::span<const char* const> argv);

// parse_args, printing and ending the process on help, version and errors.
Args read_args(int argc, const char* const* argv);

} // namespace quarnel::app
