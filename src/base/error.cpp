/*
 * Formats operating-system errors and throws Stop for fatal messages. A fixed table maps errno
 * values to their symbolic names and to kind words; os_error_text and os_error_debug combine those
 * with the system's own description of the error.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quarnel {

namespace {

struct ErrnoInfo {
    int number;
    std::string_view name;
    std::string_view kind;
};

// Searched front to back by find_errno; a value missing from it has kind Uncategorized and a name
// built from its number.
constexpr ErrnoInfo k_errnos[] = {
    {EPERM, "EPERM", "PermissionDenied"},
    {ENOENT, "ENOENT", "NotFound"},
    {ESRCH, "ESRCH", "Uncategorized"},
    {EINTR, "EINTR", "Interrupted"},
    {EIO, "EIO", "Uncategorized"},
    {ENXIO, "ENXIO", "Uncategorized"},
    {E2BIG, "E2BIG", "ArgumentListTooLong"},
    {ENOEXEC, "ENOEXEC", "Uncategorized"},
    {EBADF, "EBADF", "Uncategorized"},
    {ECHILD, "ECHILD", "Uncategorized"},
    {EAGAIN, "EAGAIN", "WouldBlock"},
    {ENOMEM, "ENOMEM", "OutOfMemory"},
    {EACCES, "EACCES", "PermissionDenied"},
    {EFAULT, "EFAULT", "Uncategorized"},
    {EBUSY, "EBUSY", "ResourceBusy"},
    {EEXIST, "EEXIST", "AlreadyExists"},
    {EXDEV, "EXDEV", "CrossesDevices"},
    {ENODEV, "ENODEV", "Uncategorized"},
    {ENOTDIR, "ENOTDIR", "NotADirectory"},
    {EISDIR, "EISDIR", "IsADirectory"},
    {EINVAL, "EINVAL", "InvalidInput"},
    {ENFILE, "ENFILE", "Uncategorized"},
    {EMFILE, "EMFILE", "Uncategorized"},
    {ETXTBSY, "ETXTBSY", "ExecutableFileBusy"},
    {EFBIG, "EFBIG", "FileTooLarge"},
    {ENOSPC, "ENOSPC", "StorageFull"},
    {ESPIPE, "ESPIPE", "NotSeekable"},
    {EROFS, "EROFS", "ReadOnlyFilesystem"},
    {EMLINK, "EMLINK", "TooManyLinks"},
    {EPIPE, "EPIPE", "BrokenPipe"},
    {EDEADLK, "EDEADLK", "Deadlock"},
    {ENAMETOOLONG, "ENAMETOOLONG", "InvalidFilename"},
    {ENOSYS, "ENOSYS", "Unsupported"},
    {ENOTEMPTY, "ENOTEMPTY", "DirectoryNotEmpty"},
    {ELOOP, "ELOOP", "FilesystemLoop"},
    {EADDRINUSE, "EADDRINUSE", "AddrInUse"},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL", "AddrNotAvailable"},
    {ENETDOWN, "ENETDOWN", "NetworkDown"},
    {ENETUNREACH, "ENETUNREACH", "NetworkUnreachable"},
    {ECONNABORTED, "ECONNABORTED", "ConnectionAborted"},
    {ECONNRESET, "ECONNRESET", "ConnectionReset"},
    {ENOTCONN, "ENOTCONN", "NotConnected"},
    {ETIMEDOUT, "ETIMEDOUT", "TimedOut"},
    {ECONNREFUSED, "ECONNREFUSED", "ConnectionRefused"},
    {EHOSTUNREACH, "EHOSTUNREACH", "HostUnreachable"},
    {ESTALE, "ESTALE", "StaleNetworkFileHandle"},
    {EDQUOT, "EDQUOT", "FilesystemQuotaExceeded"},
};

const ErrnoInfo* find_errno(int errnum) {
    for (const auto& info : k_errnos) {
        if (info.number == errnum) {
            return &info;
        }
    }
    return nullptr;
}

// The buffer holds up to 255 characters plus the terminator; the text is copied into the returned
// string before the buffer goes out of scope.
std::string describe(int errnum) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return text;
}

} // namespace

// The result is the system's description followed by the number, ending in "(os error 2)" for
// errnum 2.
std::string os_error_text(int errnum) { return fmt::format("{} (os error {})", describe(errnum), errnum); }

std::string at_path(std::string_view text, const std::filesystem::path& path) {
    return fmt::format("{} at path {}", text, quarnel::quoted(path));
}

// Braces are doubled because fmt treats single ones as fields; the output reads Os { code: N,
// kind: K, message: "text" } with the message quoted.
std::string os_error_debug(int errnum) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", errnum, errno_kind(errnum),
                       quarnel::quoted(describe(errnum)));
}

std::string_view errno_name(int errnum) {
    const auto* info = find_errno(errnum);
    if (info != nullptr) {
        return info->name;
    }
    // For a number outside the table, such as 9999, the name is E9999; the view points into a
    // per-thread string that the next unknown lookup on the same thread overwrites.
    thread_local std::string unknown;
    unknown = fmt::format("E{}", errnum);
    return unknown;
}

std::string_view errno_kind(int errnum) {
    const auto* info = find_errno(errnum);
    return info != nullptr ? info->kind : "Uncategorized";
}

void stop(std::string message) { throw Stop{std::move(message)}; }

// Joins message and detail with a colon and a space, so "x" and "y" give "x: y".
void stop(std::string_view message, std::string_view detail) {
    throw Stop{fmt::format("{}: {}", message, detail)};
}

// The error is quoted before joining, so the thrown message is the expectation, a colon and a
// space, then the quoted error.
void stop_quoting(std::string_view expectation, std::string_view error) {
    stop(expectation, quarnel::quoted(error));
}

} // namespace quarnel
