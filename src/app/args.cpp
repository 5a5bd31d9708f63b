/*
 * Turns the process arguments into Args, or into an ArgsExit that carries help or version text
 * (status 0) or a usage error (status 2). A Parser walks argv once, splits long options at '=' and
 * reads short clusters letter by letter, finds each in the k_options table and applies it; each
 * option may appear only once. Combinations are checked only after the last argument. The jobs and
 * retries counts fall back to QUARNEL_JOBS and QUARNEL_RETRIES through jobs_for and retries_for.
 * read_args and read_counts print an exit's text and end the process, and read_counts expects the
 * Args that read_args returned.
 */
#include "app/args.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quarnel::app {

namespace {

constexpr std::string_view k_command_name = "quarnel";
constexpr std::string_view k_version = QUARNEL_VERSION;
constexpr std::string_view k_about =
    "Bootstrap your ~/.local/bin (or other directory) with precompiled binaries";

// Each value is cast to an index into Parser::m_seen, whose size is the k_options count, so the
// enum must not have more values than the table has entries.
enum class OptionId {
    skip_checksum,
    dry_run,
    status,
    json,
    prune,
    verify,
    config_dir,
    target_dir,
    retries,
    jobs,
    help,
    version
};

struct OptionSpec {
    OptionId id;
    char short_name = '\0';      // '\0': no short form
    std::string_view long_name;  // without the leading "--"
    std::string_view value_name; // empty for flags
    std::string_view help;
};

// Listed in help order; help and version close the list.
constexpr std::array k_options{
    OptionSpec{OptionId::skip_checksum, '\0', "skip-checksum", "",
               "Don't check file checksums, skip if target files exist"},
    OptionSpec{OptionId::dry_run, 'n', "dry-run", "", "Skip actions on filesystem, just tell what's done"},
    OptionSpec{OptionId::status, '\0', "status", "",
               "Tell whether each installed file is current; exit 3 if not"},
    OptionSpec{OptionId::json, '\0', "json", "", "Print the status as JSON (with --status)"},
    OptionSpec{OptionId::prune, '\0', "prune", "",
               "Remove installed files that no definition names any more"},
    OptionSpec{OptionId::verify, '\0', "verify", "",
               "Hash every installed file, even one whose stat is unchanged"},
    OptionSpec{OptionId::config_dir, '\0', "config-dir", "CONFIG_DIR", "Path to binary list"},
    OptionSpec{OptionId::target_dir, '\0', "target-dir", "TARGET_DIR", "Path to target directory"},
    OptionSpec{OptionId::retries, '\0', "retries", "RETRIES",
               "Retries after a download failure that may pass [default: 2]"},
    OptionSpec{OptionId::jobs, 'j', "jobs", "JOBS", "Definitions processed at once [default: 1]"},
    OptionSpec{OptionId::help, 'h', "help", "", "Print help"},
    OptionSpec{OptionId::version, 'V', "version", "", "Print version"},
};

// parse_retries accepts at most three digits, so its value stays below 1000 before it is compared
// with this bound.
constexpr unsigned k_max_retries = 100;
constexpr std::string_view k_retries_expected = "expected a whole number from 0 to 100";

bool takes_value(const OptionSpec& option) { return !option.value_name.empty(); }

// "--config-dir <CONFIG_DIR>", "--dry-run": how messages and help name an option.
std::string display_name(const OptionSpec& option) {
    if (takes_value(option)) {
        return fmt::format("--{} <{}>", option.long_name, option.value_name);
    }
    return fmt::format("--{}", option.long_name);
}

const OptionSpec* find_long(std::string_view name) {
    for (const auto& option : k_options) {
        if (option.long_name == name) {
            return &option;
        }
    }
    return nullptr;
}

const OptionSpec* find_short(char name) {
    for (const auto& option : k_options) {
        // Options without a short form store '\0', and this test keeps them from ever matching.
        if (option.short_name != '\0' && option.short_name == name) {
            return &option;
        }
    }
    return nullptr;
}

// Keeps the part after the last '/', so "/usr/local/bin/quarnel" gives "quarnel"; a missing
// argv[0] or one ending in '/' falls back to k_command_name.
std::string program_name(std::span<const char* const> argv) {
    if (argv.empty() || argv[0] == nullptr) {
        return std::string(k_command_name);
    }
    std::string_view path = argv[0];
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
        path.remove_prefix(slash + 1);
    }
    return path.empty() ? std::string(k_command_name) : plain_text(path);
}

// The column width is the longest display name, 25 for "--config-dir <CONFIG_DIR>", so every help
// line lines up; four spaces stand in for a missing "-x, " so long names start in the same column.
std::string help_text(std::string_view program) {
    std::size_t width = 0;
    for (const auto& option : k_options) {
        width = std::max(width, display_name(option).size());
    }
    std::string text = fmt::format("{}\n\nUsage: {} [OPTIONS]\n\nOptions:\n", k_about, program);
    for (const auto& option : k_options) {
        const std::string short_part =
            option.short_name != '\0' ? fmt::format("-{}, ", option.short_name) : std::string(4, ' ');
        text += fmt::format("  {}{:<{}}  {}\n", short_part, display_name(option), width, option.help);
    }
    return text;
}

// A --jobs value: a whole number from 1 to k_max_jobs in decimal, nothing around it.
std::optional<unsigned> parse_jobs(std::string_view text) {
    // Three digits at most keeps the loop below 1000, so it cannot overflow; leading zeros pass
    // ("064" is 64), while "0" and "065" fail the range check.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char digit : text) {
        value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    if (value < 1 || value > k_max_jobs) {
        return std::nullopt;
    }
    return value;
}

// source arrives ready to print, either quoted like "'--jobs <JOBS>'" or bare like "QUARNEL_JOBS".
std::string jobs_error(std::string_view text, std::string_view source) {
    return fmt::format("invalid value '{}' for {}: should be a whole number from 1 to {}", plain_text(text),
                       source, k_max_jobs);
}

ArgsExit usage_error(std::string_view program, std::string_view message) {
    return ArgsExit{fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n",
                                message, program),
                    2};
}

// One UTF-8 character (or one stray byte) from the start of text, for naming
// an unknown short option.
std::string_view first_character(std::string_view text) { return text.substr(0, utf8_char_length(text, 0)); }

// An argument that the parser reads as an option rather than as a value.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// "--retries -1" or "-j -1" is a count given wrongly, better named as such than as a missing value.
bool looks_like_negative_number(std::string_view arg) {
    // A lone "-" is not a number here, since at least one digit must follow; "-12" is.
    return arg.size() > 1 && arg[0] == '-' &&
           std::ranges::all_of(arg.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

class Parser {
public:
    // The program name is worked out once and then shared by every error message of this parse.
    explicit Parser(std::span<const char* const> argv) : m_argv(argv), m_program(program_name(argv)) {}

    // The first outcome ends the parse, so "--help --bogus" prints help while "--bogus --help" is
    // an error. Any argument that is not an option is an error, and after "--" so is every later
    // one, because the tool takes no positional arguments.
    std::variant<Args, ArgsExit> run() {
        bool options_ended = false;
        // m_next starts past argv[0]; apply may also advance it when it takes the following
        // argument as a value.
        for (m_next = 1; m_next < m_argv.size();) {
            const std::string_view arg = m_argv[m_next++];
            std::optional<ArgsExit> outcome;
            if (options_ended || !looks_like_option(arg)) {
                outcome = error(fmt::format("unexpected argument '{}' found", plain_text(arg)));
            } else if (arg == "--") {
                options_ended = true;
            } else if (arg.starts_with("--")) {
                outcome = read_long(arg.substr(2));
            } else {
                outcome = read_short_cluster(arg.substr(1));
            }
            if (outcome) {
                return *outcome;
            }
        }
        // Reached only when no argument produced help, version or an error.
        if (auto outcome = check_combinations()) {
            return *outcome;
        }
        return m_args;
    }

private:
    // "--jobs=4" splits into the name "jobs" and the value "4"; "--jobs=" attaches an empty value
    // instead of taking the next argument. Names must match exactly, so abbreviations are not
    // accepted.
    std::optional<ArgsExit> read_long(std::string_view body) {
        const auto equals = body.find('=');
        const std::string_view name = body.substr(0, equals);
        std::optional<std::string_view> attached;
        if (equals != std::string_view::npos) {
            attached = body.substr(equals + 1);
        }
        const OptionSpec* option = find_long(name);
        if (option == nullptr) {
            return error(fmt::format("unexpected argument '--{}' found", plain_text(name)));
        }
        return apply(*option, attached);
    }

    // "-n", and clusters like "-nh" read one letter after another.
    std::optional<ArgsExit> read_short_cluster(std::string_view letters) {
        // "-nj4" sets dry-run and then gives "4" to --jobs; "-jn" gives "n" to --jobs, which
        // rejects it. After "=" or a valued letter the rest of the cluster is consumed as that
        // letter's value.
        while (!letters.empty()) {
            const OptionSpec* option = find_short(letters[0]);
            if (option == nullptr) {
                // first_character names a whole UTF-8 character, so a multibyte letter is not cut
                // in half in the message.
                return error(
                    fmt::format("unexpected argument '-{}' found", plain_text(first_character(letters))));
            }
            letters.remove_prefix(1);
            std::optional<std::string_view> attached;
            if (letters.starts_with('=')) {
                attached = letters.substr(1);
                letters = {};
            } else if (takes_value(*option) && !letters.empty()) {
                attached = letters;
                letters = {};
            }
            if (auto outcome = apply(*option, attached)) {
                return outcome;
            }
        }
        return std::nullopt;
    }

    // Help and version return before the seen check, so the first of them ends the parse even when
    // it is repeated.
    std::optional<ArgsExit> apply(const OptionSpec& option, std::optional<std::string_view> attached) {
        if (option.id == OptionId::help) {
            return ArgsExit{help_text(m_program), 0};
        }
        if (option.id == OptionId::version) {
            return ArgsExit{fmt::format("{} {}\n", k_command_name, k_version), 0};
        }
        bool& seen = m_seen[static_cast<std::size_t>(option.id)];
        if (seen) {
            return error(
                fmt::format("the argument '{}' cannot be used multiple times", display_name(option)));
        }
        seen = true;
        if (!takes_value(option)) {
            if (attached) {
                return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                         plain_text(*attached), display_name(option)));
            }
            flag(option.id) = true;
            return std::nullopt;
        }
        // The value comes from the text after '=' or the rest of the cluster, otherwise from the
        // next argument unless that looks like an option. For retries and jobs a negative number
        // is still taken, so "--jobs -1" reports an invalid value rather than a missing one, while
        // "--config-dir -x" reports a missing value.
        std::string_view value;
        if (attached) {
            value = *attached;
        } else if (m_next < m_argv.size() &&
                   (!looks_like_option(m_argv[m_next]) ||
                    ((option.id == OptionId::retries || option.id == OptionId::jobs) &&
                     looks_like_negative_number(m_argv[m_next])))) {
            value = m_argv[m_next++];
        } else {
            return error(
                fmt::format("a value is required for '{}' but none was supplied", display_name(option)));
        }
        // The UTF-8 check applies to every value before any count is parsed.
        if (!is_valid_utf8(value)) {
            return error("invalid UTF-8 was detected");
        }
        if (option.id == OptionId::retries) {
            const auto retries = parse_retries(value);
            if (!retries) {
                return error(fmt::format("invalid value '{}' for '{}': {}", plain_text(value),
                                         display_name(option), k_retries_expected));
            }
            m_args.retries = *retries;
            return std::nullopt;
        }
        if (option.id == OptionId::jobs) {
            // The parsed optional is stored directly; an empty result doubles as the error signal.
            m_args.jobs = parse_jobs(value);
            if (!m_args.jobs) {
                return error(jobs_error(value, fmt::format("'{}'", display_name(option))));
            }
            return std::nullopt;
        }
        (option.id == OptionId::config_dir ? m_args.config_dir : m_args.target_dir) = std::string(value);
        return std::nullopt;
    }

    ArgsExit error(std::string_view message) const { return usage_error(m_program, message); }

    // Only flag ids reach here, and every id not listed falls to dry_run, so a new flag needs its
    // own case.
    bool& flag(OptionId id) {
        switch (id) {
        case OptionId::skip_checksum:
            return m_args.skip_checksum;
        case OptionId::status:
            return m_args.status;
        case OptionId::json:
            return m_args.json;
        case OptionId::prune:
            return m_args.prune;
        case OptionId::verify:
            return m_args.verify;
        default:
            return m_args.dry_run;
        }
    }

    // Options that make sense only together, or never together.
    std::optional<ArgsExit> check_combinations() const {
        // Checked in this order, so "--json --prune" reports the missing --status first.
        if (m_args.json && !m_args.status) {
            return error("the argument '--json' requires '--status'");
        }
        if (m_args.status && m_args.prune) {
            return error("the argument '--status' cannot be used with '--prune'");
        }
        return std::nullopt;
    }

    std::span<const char* const> m_argv;
    std::string m_program;
    // Shared by run and apply: it points at the argument that will be read next.
    std::size_t m_next = 1;
    Args m_args;
    // One entry per option id, all false at first, set the first time an option is applied.
    std::array<bool, k_options.size()> m_seen{};
};

} // namespace

// The same shape as parse_jobs but it allows 0 and stops at 100: "100" passes, while "101" and
// "0100" fail.
std::optional<unsigned> parse_retries(std::string_view text) {
    if (text.empty() || text.size() > 3 ||
        !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= k_max_retries ? std::optional<unsigned>(value) : std::nullopt;
}

// Precedence: the command line, then the environment, then k_default_retries. An empty variable
// counts as unset, and a bad one gives a usage error naming the program taken from argv.
std::variant<unsigned, ArgsExit> retries_for(const Args& args, const char* environment_value,
                                             std::span<const char* const> argv) {
    if (args.retries) {
        return *args.retries;
    }
    if (environment_value == nullptr || *environment_value == '\0') {
        return k_default_retries;
    }
    if (const auto retries = parse_retries(environment_value)) {
        return *retries;
    }
    return usage_error(program_name(argv), fmt::format("invalid value '{}' for QUARNEL_RETRIES: {}",
                                                       plain_text(environment_value), k_retries_expected));
}

std::variant<Args, ArgsExit> parse_args(std::span<const char* const> argv) { return Parser(argv).run(); }

// Follows the same precedence as retries_for, defaulting to 1, with the range check of parse_jobs.
std::variant<unsigned, ArgsExit> jobs_for(const Args& args, const char* environment_value,
                                          std::span<const char* const> argv) {
    if (args.jobs) {
        return *args.jobs;
    }
    if (environment_value == nullptr || *environment_value == '\0') {
        return 1u;
    }
    if (const auto jobs = parse_jobs(environment_value)) {
        return *jobs;
    }
    return usage_error(program_name(argv), jobs_error(environment_value, "QUARNEL_JOBS"));
}

namespace {

// Help and version go to standard output, errors to standard error, and the process ends with the
// exit's status.
[[noreturn]] void exit_with(const ArgsExit& exit) {
    std::FILE* stream = exit.status == 0 ? stdout : stderr;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    std::exit(exit.status);
}

} // namespace

Args read_args(int argc, const char* const* argv) {
    auto parsed = parse_args(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
    if (auto* exit = std::get_if<ArgsExit>(&parsed)) {
        exit_with(*exit);
    }
    return std::get<Args>(parsed);
}

namespace {

unsigned count_or_exit(std::variant<unsigned, ArgsExit> count) {
    if (auto* exit = std::get_if<ArgsExit>(&count)) {
        exit_with(*exit);
    }
    return std::get<unsigned>(count);
}

} // namespace

// Afterwards both counts are set unless the process has ended. Jobs is resolved first, so when
// both variables are bad only the QUARNEL_JOBS error is shown.
void read_counts(Args& args, int argc, const char* const* argv) {
    const std::span<const char* const> arguments(argv, static_cast<std::size_t>(argc));
    args.jobs = count_or_exit(jobs_for(args, std::getenv("QUARNEL_JOBS"), arguments));
    args.retries = count_or_exit(retries_for(args, std::getenv("QUARNEL_RETRIES"), arguments));
}

} // namespace quarnel::app
