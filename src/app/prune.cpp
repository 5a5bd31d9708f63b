/*
 * Removes installed files that no definition of the run named, walking the install record's
 * entries. An unnamed entry's file is unlinked only when it is still a regular file holding the
 * recorded bytes, checked by its stat stamp and otherwise by its SHA-256. The entry is then erased
 * from the record. Entries whose file is gone, or that were never installed, are erased without
 * touching the disk. Every file left in place gets a warning and keeps its entry, so a later run
 * looks at it again.
 */
#include "app/prune.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

namespace quarnel::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_log_target = "quarnel::prune";

// Whether the file at path (with the stat `info`) still holds the entry's
// bytes; the stat spares the read when nothing changed since it was verified.
Result<bool> holds_recorded_bytes(const fs::path& path, const struct stat& info,
                                  const install::RecordEntry& entry) {
    // A matching stamp is taken to mean the file is unchanged and spares the read; otherwise the
    // file is hashed and compared as hex.
    if (install::stamp_of(info) == entry.stamp) {
        return true;
    }
    auto digest = calculate_checksum(path);
    if (!digest) {
        return fail(digest.error());
    }
    return checksum_equal(to_hex(*digest), entry.sha256);
}

} // namespace

void prune(install::InstallRecord& record, bool dry_run) {
    // A record that started over holds no reliable list of installs, so nothing at all is pruned.
    if (record.started_over()) {
        QLOG(warn, k_log_target, "nothing is pruned: the install record could not be read and starts anew");
        return;
    }
    for (const auto& [key, entry] : record.entries()) {
        if (record.is_named(key)) {
            continue;
        }
        if (!entry.installed) {
            // Found holding a definition's bytes, never installed here: forgotten, never removed.
            record.erase(key);
            continue;
        }
        const fs::path path = record.target_dir() / key;
        struct stat info {};
        // lstat does not follow a link, so a symlink now at the path fails the regular-file test
        // below and stays.
        if (::lstat(path.c_str(), &info) != 0) {
            // ENOTDIR covers a parent that has become a file; either error means the file is gone,
            // so only the entry goes. Any other error leaves the entry in place.
            if (errno == ENOENT || errno == ENOTDIR) {
                QLOG(info, k_log_target, "{} is gone already; no longer recorded", plain(path));
                record.erase(key);
            } else {
                QLOG(warn, k_log_target, "{} is left in place: {}", plain(path), os_error_text(errno));
            }
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            QLOG(warn, k_log_target,
                 "{} is left in place: it is no longer the regular file that was installed", plain(path));
            continue;
        }
        const auto same = holds_recorded_bytes(path, info, entry);
        if (!same) {
            QLOG(warn, k_log_target, "{} is left in place: it cannot be read ({})", plain(path),
                 same.error());
            continue;
        }
        if (!*same) {
            QLOG(warn, k_log_target,
                 "{} is left in place: it changed since it was installed from {} (by {}); remove it by hand "
                 "if "
                 "it is no longer wanted",
                 plain(path), entry.url, entry.definition);
            continue;
        }
        // The entry stays recorded, so a real run will still prune it.
        if (dry_run) {
            QLOG(info, k_log_target,
                 "would remove {}, installed from {} by {}, which no definition names now -- "
                 "dry run, skipping",
                 plain(path), entry.url, entry.definition);
            continue;
        }
        // A failed unlink keeps the entry, so the next run tries again.
        if (::unlink(path.c_str()) != 0) {
            QLOG(warn, k_log_target, "{} is left in place: {}", plain(path), os_error_text(errno));
            continue;
        }
        QLOG(info, k_log_target, "removed {}, installed from {} by {}, which no definition names now",
             plain(path), entry.url, entry.definition);
        record.erase(key);
    }
}

} // namespace quarnel::app
