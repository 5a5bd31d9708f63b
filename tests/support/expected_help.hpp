#pragma once

#include <string>

namespace quarnel::test {

// What `quarnel --help` prints, exactly.
inline const std::string k_help =
    "Bootstrap your ~/.local/bin (or other directory) with precompiled binaries\n"
    "\n"
    "Usage: quarnel [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --skip-checksum            Don't check file checksums, skip if target files exist\n"
    "  -n, --dry-run                  Skip actions on filesystem, just tell what's done\n"
    "      --status                   Tell whether each installed file is current; exit 3 if not\n"
    "      --json                     Print the status as JSON (with --status)\n"
    "      --prune                    Remove installed files that no definition names any more\n"
    "      --verify                   Hash every installed file, even one whose stat is unchanged\n"
    "      --config-dir <CONFIG_DIR>  Path to binary list\n"
    "      --target-dir <TARGET_DIR>  Path to target directory\n"
    "      --retries <RETRIES>        Retries after a download failure that may pass [default: "
    "2]\n"
    "  -j, --jobs <JOBS>              Definitions processed at once [default: 1]\n"
    "  -h, --help                     Print help\n"
    "  -V, --version                  Print version\n";

} // namespace quarnel::test
