#pragma once

#include <filesystem>
#include <string>

#include "fetch/http.hpp"

namespace quarnel::install {

class InstallRecord;

// What a run asks of every installer, the same for each definition.
struct Options {
    // Install without comparing the download with the definition's SHA-256.
    bool skip_checksum = false;
    // Say what would be installed; change nothing.
    bool dry_run = false;
    // Hash every installed file, even one whose stat says it is unchanged
    // since it was verified.
    bool verify = false;
    // How every download of the run talks to the server.
    fetch::HttpOptions http;
    // What this tool installed in the target directory; none: nothing is
    // recorded and every existing file is hashed.
    InstallRecord* record = nullptr;
    // The definition file being processed and, for an archive's members, the
    // URL of the archive: what the record says each installed file came from.
    std::filesystem::path definition;
    std::string archive_url;
};

} // namespace quarnel::install
