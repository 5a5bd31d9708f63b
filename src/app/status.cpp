/*
 * Builds the status report. For each listed definition it loads the file, chooses this machine's
 * URL and assesses every destination the definition names, then renders the lines as aligned text
 * or as a JSON document. report_status forces a dry run and attaches a read-only install record
 * when one can be opened. It writes the report to standard output, then returns 3 when any
 * destination is not current and 0 otherwise. A definition that cannot be loaded, a URL that
 * cannot be chosen or a failed assessment stops the whole report, while directories in the listing
 * are skipped with a warning.
 */
#include "app/status.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/run_record.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "definition/machine.hpp"
#include "definition/selection.hpp"
#include "definition/template.hpp"

namespace quarnel::app {

namespace fs = std::filesystem;
using install::FileState;

namespace {

constexpr const char* k_log_target = "quarnel";

// Both summaries list states in this order, not in the count map's key order, and the JSON summary
// gets a zero for each of these six.
constexpr std::array k_states{FileState::current,  FileState::current_unpinned, FileState::missing,
                              FileState::outdated, FileState::modified,         FileState::unpinned};

std::string_view state_colour(FileState state) {
    switch (state) {
    case FileState::current:
    case FileState::current_unpinned:
        return "\x1b[32m"; // green
    case FileState::missing:
    case FileState::outdated:
    case FileState::unpinned:
        return "\x1b[33m"; // yellow
    case FileState::modified:
        return "\x1b[31m"; // red
    }
    // Reached only for a value outside the listed enumerators; that state is then printed without
    // a colour code.
    return "";
}

// The archive's URL is filled with the machine's variables as its installer fills it.
std::string archive_url(const std::string& url) {
    // Failing to get the machine variables stops the run, and so does a fill failure, with the
    // template error's text.
    auto filled = definition::fill_template(url, value_or_stop(definition::current_machine_vars()));
    if (!filled) {
        stop("template URL should interpolate correctly", definition::to_string(filled.error()));
    }
    return std::move(*filled);
}

// Any assessment error stops the run. The line keeps dest as the definition wrote it and joins it
// to target_dir for the full destination path.
StatusLine assess(const fs::path& definition_path, const fs::path& target_dir, const std::string& dest,
                  const definition::ChecksumDefinition& checksum, const std::string& url,
                  const install::Options& options) {
    const install::Assessment assessed =
        value_or_stop(install::assess_destination(target_dir, dest, checksum, url, options));
    return StatusLine{definition_path,   dest,           target_dir / dest, assessed.state,
                      assessed.expected, assessed.actual};
}

} // namespace

std::vector<StatusLine> collect_status(const std::vector<ListedDefinition>& listing,
                                       const fs::path& target_dir, const install::Options& options) {
    std::vector<StatusLine> lines;
    for (const ListedDefinition& entry : listing) {
        if (entry.is_directory) {
            QLOG(warn, k_log_target, "{} is a directory, skipping", plain(entry.path));
            continue;
        }
        // load_definition stops on an unreadable or unparsable file, so one bad definition ends
        // the whole report, not just its own lines.
        const definition::BinaryConfig config = load_definition(entry.path);
        const auto variables = value_or_stop(definition::current_machine_vars());
        const std::string url = value_or_stop(definition::choose_url(config, variables));
        // A direct binary gives one line with the chosen URL as it is. Every other kind is treated
        // as an archive: its URL is filled once, and it gives one line per member, in member
        // order.
        std::visit(
            [&](const auto& definition) {
                using Kind = std::decay_t<decltype(definition)>;
                if constexpr (std::is_same_v<Kind, definition::DirectBinaryDefinition>) {
                    lines.push_back(
                        assess(entry.path, target_dir, definition.dest, definition.checksum, url, options));
                } else {
                    const std::string filled = archive_url(url);
                    for (const auto& member : definition.members) {
                        lines.push_back(
                            assess(entry.path, target_dir, member.dest, member.checksum, filled, options));
                    }
                }
            },
            config.definition);
    }
    return lines;
}

std::string status_text(const std::vector<StatusLine>& lines, bool colour) {
    // A first pass finds the column widths, so every state and dest is padded to the longest; for
    // example, "current" among "modified" pads to 8 characters.
    std::size_t state_width = 0;
    std::size_t dest_width = 0;
    for (const StatusLine& line : lines) {
        state_width = std::max(state_width, install::state_name(line.state).size());
        dest_width = std::max(dest_width, plain_text(line.dest).size());
    }
    std::string text;
    std::map<FileState, std::size_t> counts;
    for (const StatusLine& line : lines) {
        ++counts[line.state];
        const std::string state = fmt::format("{:<{}}", install::state_name(line.state), state_width);
        // The escape codes wrap only the padded state, so they add nothing to the measured width,
        // and the reset keeps the dest column uncoloured.
        if (colour) {
            text += fmt::format("{}{}\x1b[0m", state_colour(line.state), state);
        } else {
            text += state;
        }
        text += fmt::format("  {:<{}}  {}\n", plain_text(line.dest), dest_width, plain(line.definition));
    }
    // With no lines the loop above added nothing, so this message is the whole output and no
    // summary is built.
    if (lines.empty()) {
        return "no destinations: the definition folder names none\n";
    }
    std::string summary;
    for (const FileState state : k_states) {
        if (const auto found = counts.find(state); found != counts.end()) {
            summary += fmt::format("{}{} {}", summary.empty() ? "" : ", ", found->second,
                                   install::state_name(state));
        }
    }
    // For example, 3 lines with 2 current and 1 missing give 2 ≠ 3, printing "3 destinations: 2
    // current, 1 missing; work to do".
    const bool up_to_date = counts[FileState::current] + counts[FileState::current_unpinned] == lines.size();
    text += fmt::format("{} destination{}: {}; {}\n", lines.size(), lines.size() == 1 ? "" : "s", summary,
                        up_to_date ? "up to date" : "work to do");
    return text;
}

std::string status_json(const std::vector<StatusLine>& lines, const fs::path& target_dir) {
    using json = nlohmann::json;
    const auto digest = [](const std::optional<std::string>& value) -> json {
        return value ? json(*value) : json(nullptr);
    };
    json entries = json::array();
    json summary = json::object();
    for (const FileState state : k_states) {
        summary[std::string(install::state_name(state))] = 0;
    }
    // Here readiness is judged by install::is_current rather than the two named states, and an
    // empty list counts as up to date.
    bool up_to_date = true;
    for (const StatusLine& line : lines) {
        const std::string state(install::state_name(line.state));
        // Every state key was seeded with 0, so get<int>() always finds a number to increment.
        summary[state] = summary[state].get<int>() + 1;
        up_to_date = up_to_date && install::is_current(line.state);
        entries.push_back(json{{"definition", line.definition.string()},
                               {"dest", line.dest},
                               {"destination", line.destination.string()},
                               {"state", state},
                               {"expected_sha256", digest(line.expected)},
                               {"actual_sha256", digest(line.actual)}});
    }
    const json document{{"target_dir", target_dir.string()},
                        {"entries", entries},
                        {"summary", summary},
                        {"up_to_date", up_to_date}};
    // Paths that are not UTF-8 show replacement characters.
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

int report_status(const std::vector<ListedDefinition>& listing, const fs::path& target_dir,
                  const install::Options& options, bool json) {
    // A copy, so the caller's options keep their dry_run; assessment here never installs.
    install::Options status_options = options;
    status_options.dry_run = true;
    // Opened with false, as open_run_record does for a dry run. A failure only means every file
    // gets hashed.
    auto record = install::open_record(target_dir, false);
    if (!record) {
        QLOG(warn, "quarnel::record", "no install record: {}; every file is hashed", record.error());
    } else {
        // A raw pointer into record, which lives until this function returns and so outlasts every
        // assessment.
        status_options.record = record->get();
    }
    const std::vector<StatusLine> lines = collect_status(listing, target_dir, status_options);
    const std::string text =
        json ? status_json(lines, target_dir) : status_text(lines, log::uses_colour_on(STDOUT_FILENO));
    if (auto written = write_all(STDOUT_FILENO, text); !written) {
        stop("status should be written to standard output", written.error());
    }
    // Checked only after the output is written, so the full report is printed even when the exit
    // status is 3.
    for (const StatusLine& line : lines) {
        if (!install::is_current(line.state)) {
            return 3;
        }
    }
    return 0;
}

} // namespace quarnel::app
