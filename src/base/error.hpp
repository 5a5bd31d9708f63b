#pragma once

#include <exception>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// How failures travel, one road per kind:
//
// - A failure that a caller may still word or handle (file system, network,
//   archive data, a template that does not fill) is a Result<T> whose error is
//   a text. Every layer below the installers returns these and never ends the
//   run itself; TRY and TRY_ASSIGN pass the text up unchanged.
// - A condition the run does not continue from is a Stop. Only the run driver
//   and the installers raise one, usually by value_or_stop() on a Result, and
//   only main catches it: it prints "quarnel: {message}" and exits 101, after
//   the destructors (temporary files) have run on the way out.
// - Work on another thread runs inside catch_for_boundary(), which turns a Stop
//   (or any other exception) into an exception_ptr that the thread hands back;
//   the driver rethrows it. A Stop therefore never reaches a thread's edge,
//   where it would end the process through std::terminate.

namespace quarnel {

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

// The diagnostic form of an OS error: "Os { code: 2, kind: NotFound, message: \"No such file or directory\"
// }".
std::string os_error_debug(int errnum);

// The symbolic name of an errno value ("ENOENT"); "E<number>" when unknown.
std::string_view errno_name(int errnum);

// The kind name of an errno value ("NotFound", "PermissionDenied", ... "Uncategorized").
std::string_view errno_kind(int errnum);

// A condition the run does not continue from (see above).
struct Stop {
    std::string message;
};

// Ends the run: "quarnel: {message}" on standard error, exit status 101.
[[noreturn]] void stop(std::string message);
// Same, with ": {detail}" appended; detail is already in diagnostic form.
[[noreturn]] void stop(std::string_view message, std::string_view detail);
// Same, with the error text quoted: "{expectation}: \"{error}\"".
[[noreturn]] void stop_quoting(std::string_view expectation, std::string_view error);

// The value, or a stop whose message is the error text itself.
template <class T>
T value_or_stop(Result<T> result) {
    if (!result) {
        stop(std::move(result.error()));
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

// The value, or a stop with "{expectation}: {quoted error}".
template <class T>
T value_or_stop(Result<T> result, std::string_view expectation) {
    if (!result) {
        stop_quoting(expectation, result.error());
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

// Runs work and returns what it threw (a Stop or any other exception), or null.
template <class Work>
std::exception_ptr catch_for_boundary(Work&& work) noexcept {
    try {
        std::forward<Work>(work)();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

} // namespace quarnel

#define QUARNEL_CONCAT_INNER(a, b) a##b
#define QUARNEL_CONCAT(a, b) QUARNEL_CONCAT_INNER(a, b)

// Returns the error of a Result from the enclosing function, which returns a Result too.
#define TRY(expression)                                                                                      \
    do {                                                                                                     \
        if (auto quarnel_try_result = (expression); !quarnel_try_result) {                                   \
            return ::quarnel::fail(std::move(quarnel_try_result.error()));                                   \
        }                                                                                                    \
    } while (false)

// TRY_ASSIGN(auto name, expression): declares (or assigns) name from the value
// of a Result, or returns its error.
#define TRY_ASSIGN(target, expression)                                                                       \
    TRY_ASSIGN_IMPL(QUARNEL_CONCAT(quarnel_try_, __LINE__), target, expression)
#define TRY_ASSIGN_IMPL(temporary, target, expression)                                                       \
    auto temporary = (expression);                                                                           \
    if (!temporary) {                                                                                        \
        return ::quarnel::fail(std::move(temporary.error()));                                                \
    }                                                                                                        \
    target = std::move(*temporary)
