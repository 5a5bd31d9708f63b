#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace quarnel {

struct Args {
    bool skip_checksum = false;
    bool dry_run = false;
    std::optional<std::string> config_dir;
    std::optional<std::string> target_dir;
};

// What the command line asks for when it is not a run: text for standard
// output with status 0 (help, version) or for standard error with status 2.
struct ArgsExit {
    std::string text;
    int status = 0;
};

// Reads the process arguments (argv[0] gives the program name shown in usage).
std::variant<Args, ArgsExit> parse_args(std::span<const char* const> argv);

// parse_args, printing and ending the process on help, version and errors.
Args read_args(int argc, const char* const* argv);

} // namespace quarnel
