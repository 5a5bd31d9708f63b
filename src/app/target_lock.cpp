/*
 * Serialises runs on one target directory and clears files that killed runs left in a folder.
 * lock_target_dir names a lock file in the state folder after the directory's device and inode,
 * opens it and takes an exclusive flock, first without blocking, so that a wait is logged only
 * when another run holds it. remove_leftovers scans one folder and unlinks files that have a
 * temporary name, are regular files and are owned by the effective user; it is meant for a caller
 * that already holds that lock.
 */
#include "app/target_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/dirs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "install/staged_file.hpp"

namespace quarnel::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_log_target = "quarnel";

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// flock can be interrupted by a signal before it gets the lock, so the call is repeated; any other
// failure is returned with errno as flock left it.
int flock_retrying(int fd, int operation) {
    int outcome = 0;
    do {
        outcome = ::flock(fd, operation);
    } while (outcome != 0 && errno == EINTR);
    return outcome;
}

} // namespace

Result<Fd> lock_target_dir(const fs::path& target_dir) {
    struct stat info {};
    // stat follows symbolic links, so a path reached through a link locks the same file as the
    // real path.
    if (::stat(target_dir.c_str(), &info) != 0) {
        return fail(at_path(os_error_text(errno), target_dir));
    }
    TRY_ASSIGN(const fs::path state, dirs::make_state_folder());
    const fs::path lock_path =
        state / fmt::format("lock-{:x}-{:x}", static_cast<unsigned long long>(info.st_dev),
                            static_cast<unsigned long long>(info.st_ino));
    // O_NOFOLLOW refuses a symbolic link placed where the lock file goes; the file is created on
    // first use with mode 0600 and is never removed here.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        return fail(at_path(os_error_text(errno), lock_path));
    }
    // Trying without blocking first is what lets the wait below be logged once, and only when
    // another run holds the lock.
    if (flock_retrying(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        return lock;
    }
    if (errno != EWOULDBLOCK) {
        return fail(at_path(os_error_text(errno), lock_path));
    }
    QLOG(info, k_log_target, "waiting for another run on {} to finish", plain(target_dir));
    if (flock_retrying(lock.get(), LOCK_EX) != 0) {
        return fail(at_path(os_error_text(errno), lock_path));
    }
    return lock;
}

void remove_leftovers(const fs::path& folder) {
    const std::unique_ptr<DIR, DirCloser> listing(::opendir(folder.c_str()));
    if (!listing) {
        QLOG(warn, k_log_target, "cannot look for leftover temporary files in {}: {}", plain(folder),
             os_error_text(errno));
        return;
    }
    const int dir_fd = ::dirfd(listing.get());
    const uid_t user = ::geteuid();
    for (;;) {
        // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
        // the two apart.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                QLOG(warn, k_log_target, "cannot look for leftover temporary files in {}: {}", plain(folder),
                     os_error_text(errno));
            }
            return;
        }
        const std::string_view name = entry->d_name;
        if (!install::is_temp_file_name(name)) {
            continue;
        }
        struct stat info {};
        // With AT_SYMLINK_NOFOLLOW a link that has a temporary name is seen as a link rather than
        // a regular file, so it is kept, as are files of other users.
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != user) {
            continue;
        }
        const fs::path path = folder / name;
        // Removing through the directory descriptor acts on the directory that was listed,
        // whatever its path now names.
        if (::unlinkat(dir_fd, entry->d_name, 0) != 0) {
            // ENOENT means the file went away between listing and removal, which needs no warning.
            if (errno != ENOENT) {
                QLOG(warn, k_log_target, "cannot remove {}, left behind by an earlier run: {}", plain(path),
                     os_error_text(errno));
            }
            continue;
        }
        QLOG(info, k_log_target, "removed {}, a temporary file left behind by an earlier run", plain(path));
    }
}

} // namespace quarnel::app
