#pragma once

#include "fetch/http.hpp"

namespace quarnel::install {

// What a run asks of every installer, the same for each definition.
struct Options {
    // Install without comparing the download with the definition's SHA-256.
    bool skip_checksum = false;
    // Say what would be installed; change nothing.
    bool dry_run = false;
    // How every download of the run talks to the server.
    fetch::HttpOptions http;
};

} // namespace quarnel::install
