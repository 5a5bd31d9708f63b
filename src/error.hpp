#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarnel {

// Recoverable failures (file system, network, archive data) travel as texts
// that callers pass up unchanged.
template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

// "{description} (os error {errno})" for an errno value.
std::string os_error_text(int errnum);

// "{text} at path {quoted path}".
std::string at_path(std::string_view text, const std::filesystem::path& path);

// The diagnostic form of an OS error: "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }".
std::string os_error_debug(int errnum);

// The symbolic name of an errno value ("ENOENT"); "E<number>" when unknown.
std::string_view errno_name(int errnum);

// The kind name of an errno value ("NotFound", "PermissionDenied", ... "Uncategorized").
std::string_view errno_kind(int errnum);

// A condition the run does not continue from. Thrown by stop() and caught
// only in main, so that destructors (temporary files) run on the way out.
struct Stop {
    std::string message;
};

// Ends the run: "quarnel: {message}" on standard error, exit status 101.
[[noreturn]] void stop(std::string message);
// Same, with ": {detail}" appended; detail is already in diagnostic form.
[[noreturn]] void stop(std::string_view message, std::string_view detail);

} // namespace quarnel
