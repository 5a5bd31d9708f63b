#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "install/options.hpp"
#include "install/update_check.hpp"

namespace quarnel::app {

// One destination (a direct program or an archive member) and its state.
struct StatusLine {
    std::filesystem::path definition;
    std::string dest;                  // as the definition names it
    std::filesystem::path destination; // target_dir / dest
    install::FileState state = install::FileState::missing;
    std::optional<std::string> expected; // the definition's SHA-256 for this machine
    std::optional<std::string> actual;   // the file's SHA-256, when it was read or known unchanged
};

// Every definition of the listing read as a run reads it (with its stops),
// and each destination compared with it: nothing is downloaded and nothing
// changes, not even the record, which is only read.
std::vector<StatusLine> collect_status(const std::vector<ListedDefinition>& listing,
                                       const std::filesystem::path& target_dir,
                                       const install::Options& options);

// The report for people: one aligned line per destination, in listing order,
// then a summary line; states in colour when `colour`.
std::string status_text(const std::vector<StatusLine>& lines, bool colour);
// The same for scripts: {"target_dir", "entries": [{"definition", "destination",
// "state", "expected_sha256", "actual_sha256"}], "summary": {state: count}}.
std::string status_json(const std::vector<StatusLine>& lines, const std::filesystem::path& target_dir);

// --status: prints the report on standard output and returns 0 when every
// destination is current, 3 otherwise.
int report_status(const std::vector<ListedDefinition>& listing, const std::filesystem::path& target_dir,
                  const install::Options& options, bool json);

} // namespace quarnel::app
