/*
 * Runs the built binary for end-to-end tests and reads what it leaves behind. run and run_exactly
 * call run_process on quarnel_binary() with environment()'s merged variables. run_watched does the
 * same with a start hook. records, has_record and stop_line read standard error line by line, and
 * temp_files_in lists leftover temporary files under a folder.
 */
#include "support/e2e.hpp"

#include <algorithm>
#include <system_error>

namespace quarnel::test {

namespace fs = std::filesystem;

// Members are initialised in declaration order, so home exists before config_dir and target_dir
// are derived from it. Both folders are then created empty.
EndToEnd::EndToEnd() {
    fs::create_directories(config_dir);
    fs::create_directories(target_dir);
}

std::vector<std::string> EndToEnd::arguments(const std::vector<std::string>& extra) const {
    // The folders are read at call time, so a test that reassigns target_dir gets the new path.
    // The folder flags always come before extra.
    std::vector<std::string> args = {"--config-dir", config_dir.string(), "--target-dir",
                                     target_dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

Env EndToEnd::environment(const Env& extra) const {
    Env env = base_env(home.path());
    // A name in extra replaces the base value; any other name is added.
    for (const auto& [name, value] : extra) {
        env[name] = value;
    }
    return env;
}

ProcessResult EndToEnd::run(const std::vector<std::string>& extra, const Env& env) const {
    return run_exactly(arguments(extra), env);
}

ProcessResult EndToEnd::run_exactly(const std::vector<std::string>& args, const Env& env) const {
    ProcessOptions options;
    options.env = environment(env);
    return run_process(quarnel_binary(), args, options);
}

ProcessResult EndToEnd::run_watched(const std::function<void(pid_t)>& on_start, const Env& env) const {
    ProcessOptions options;
    options.env = environment(env);
    options.on_start = on_start;
    // No extra arguments are passed, only the folder flags.
    return run_process(quarnel_binary(), arguments(), options);
}

void EndToEnd::write_definition(const std::string& name, const std::string& text) const {
    write_file(config_dir / name, text);
}

std::vector<std::string> records(const std::string& err) {
    std::vector<std::string> lines;
    for (const auto& line : lines_of(err)) {
        // Lines keep their order; only the time stamp is taken out of each.
        lines.push_back(without_timestamp(line));
    }
    return lines;
}

bool has_record(const std::string& err, const std::string& record) {
    const auto lines = records(err);
    return std::ranges::find(lines, record) != lines.end();
}

std::string stop_line(const std::string& err) {
    const auto lines = lines_of(err);
    // Empty error output yields an empty string.
    return lines.empty() ? std::string() : lines.back();
}

std::vector<std::string> temp_files_in(const fs::path& dir) {
    std::vector<std::string> found;
    // Without exceptions: callers poll while the binary creates and removes files.
    std::error_code error;
    // The walk stops at the first error, such as a missing dir or a folder removed mid-walk, and
    // returns what was found up to then.
    for (auto entry = fs::recursive_directory_iterator(dir, error); !error && entry != fs::end(entry);
         entry.increment(error)) {
        if (entry->path().filename().string().starts_with(".tmp-")) {
            found.push_back(entry->path().string());
        }
    }
    return found;
}

} // namespace quarnel::test
