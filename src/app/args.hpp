#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quarnel::app {

// The options of one run. The two paths are the arguments' text unchanged (no
// tilde expansion, no normalisation); "--config-dir=" yields an empty text.
struct Args {
    bool skip_checksum = false;
    bool dry_run = false;
    std::optional<std::string> config_dir;
    std::optional<std::string> target_dir;
    std::optional<unsigned> retries; // --retries, 0 to 100; QUARNEL_RETRIES is read by retries_for()
    std::optional<unsigned> jobs;    // --jobs; QUARNEL_JOBS is read by jobs_for()
    bool status = false;             // report each destination's state; change nothing
    bool json = false;               // the status as JSON
    bool prune = false;              // remove what the record says was installed and no definition names
    bool verify = false;             // hash every installed file, trusting no stat
};

// How often a run tries a failed download again unless told otherwise.
inline constexpr unsigned k_default_retries = 2;

// The most definitions a run processes at once.
inline constexpr unsigned k_max_jobs = 64;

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

// A count of retries: 0 to 100 in decimal digits, nothing else.
std::optional<unsigned> parse_retries(std::string_view text);

// The retries of a run: --retries, else QUARNEL_RETRIES (environment value,
// unset or empty for none), else k_default_retries. A variable that is not a
// count gives the error (status 2) "invalid value '{}' for QUARNEL_RETRIES: ...".
std::variant<unsigned, ArgsExit> retries_for(const Args& args, const char* environment_value,
                                             std::span<const char* const> argv);

// How many definitions are processed at once: --jobs, else QUARNEL_JOBS
// (environment value, unset or empty for none), else 1. A value that is not
// a whole number from 1 to k_max_jobs gives the error (status 2)
// "invalid value '{}' for '--jobs <JOBS>': ..." or "... for QUARNEL_JOBS: ...".
std::variant<unsigned, ArgsExit> jobs_for(const Args& args, const char* environment_value,
                                          std::span<const char* const> argv);

// parse_args, printing and ending the process on help, version and errors.
Args read_args(int argc, const char* const* argv);
// Settles args.jobs and args.retries from QUARNEL_JOBS and QUARNEL_RETRIES
// where the command line left them open, printing and ending the process on
// an error, as read_args does.
void read_counts(Args& args, int argc, const char* const* argv);

} // namespace quarnel::app
