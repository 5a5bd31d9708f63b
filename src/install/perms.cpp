/*
 * Checks and sets the permission bits of installed files. warn_risky_perms logs one warning for
 * each risky bit it finds. keep_perms_true serves a file already judged current: it compares the
 * file's bits with the wanted ones and resets them only on a regular file whose bits differ,
 * warning about the new bits first.
 */
#include "install/perms.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quarnel::install {

namespace {

constexpr const char* k_log_target = "quarnel::permissions";

} // namespace

void warn_risky_perms(const std::filesystem::path& destination, std::uint32_t perms) {
    struct Risk {
        std::uint32_t bit;
        const char* what;
    };
    static constexpr Risk k_risks[] = {
        {S_ISUID, "the set-user-ID bit: it runs with the privileges of its owner"},
        {S_ISGID, "the set-group-ID bit: it runs with the privileges of its group"},
        {S_IWOTH, "write permission for every user: anyone can change it"},
    };
    for (const Risk& risk : k_risks) {
        if ((perms & risk.bit) != 0) {
            QLOG(warn, k_log_target, "{} gets permissions {:o}, with {}", plain(destination), perms,
                 risk.what);
        }
    }
}

Status keep_perms_true(const std::filesystem::path& destination, std::uint32_t perms, bool dry_run) {
    struct stat info {};
    if (::lstat(destination.c_str(), &info) != 0) {
        // A destination that is gone, or whose parent is not a directory, has nothing to fix and
        // is not an error.
        if (errno == ENOENT || errno == ENOTDIR) {
            return {};
        }
        return fail(at_path(os_error_text(errno), destination));
    }
    // Only the permission, set-ID and sticky bits are kept, so the file-type bits of st_mode never
    // make the comparison differ; e.g. mode 0100755 gives 0755.
    const auto current = static_cast<std::uint32_t>(info.st_mode & 07777);
    if (!S_ISREG(info.st_mode) || current == perms) {
        return {};
    }
    if (dry_run) {
        QLOG(info, k_log_target, "permissions of {} are {:o}, would set {:o} -- dry run, skipping",
             plain(destination), current, perms);
        return {};
    }
    warn_risky_perms(destination, perms);
    // Never through a link that took the file's place since it was looked at.
    if (::fchmodat(AT_FDCWD, destination.c_str(), static_cast<mode_t>(perms), AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(at_path(os_error_text(errno), destination));
    }
    QLOG(info, k_log_target, "permissions of {} were {:o}, set to {:o}", plain(destination), current, perms);
    return {};
}

} // namespace quarnel::install
