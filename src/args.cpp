/*
 * Turns the command line into Args, skipping argv[0]; read_args prints the text of an ArgsExit and
 * ends the process with its status.
 */
#include "args.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quarnel {

// Placeholder until the full parser lands.
std::variant<Args, ArgsExit> parse_args(std::span<const char* const> argv) {
    Args args;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string_view arg = argv[i];
        if (arg == "-n" || arg == "--dry-run") {
            args.dry_run = true;
        } else if (arg == "--skip-checksum") {
            args.skip_checksum = true;
        } else if (arg == "--config-dir" && i + 1 < argv.size()) {
            args.config_dir = argv[++i];
        } else if (arg == "--target-dir" && i + 1 < argv.size()) {
            args.target_dir = argv[++i];
        } else {
            return ArgsExit{"error: bad argument\n", 2};
        }
    }
    return args;
}

Args read_args(int argc, const char* const* argv) {
    auto parsed = parse_args(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
    if (auto* exit = std::get_if<ArgsExit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
        std::exit(exit->status);
    }
    return std::get<Args>(parsed);
}

} // namespace quarnel
