/*
 * Opens and saves a run's install record and turns each failure into a warning rather than a stop;
 * the null pointer that open_run_record returns on failure is the "none" that save_run_record then
 * skips.
 */
#include "app/run_record.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace quarnel::app {

namespace {

constexpr const char* k_log_target = "quarnel::record";

} // namespace

std::unique_ptr<install::InstallRecord> open_run_record(const std::filesystem::path& target_dir,
                                                        bool dry_run) {
    // The second argument is false only for a dry run, which opens the record read-only.
    auto record = install::open_record(target_dir, !dry_run);
    if (!record) {
        QLOG(warn, k_log_target,
             "no install record for this run: {}; every file is hashed, nothing is recorded or pruned",
             record.error());
        return nullptr;
    }
    return std::move(*record);
}

void save_run_record(install::InstallRecord* record) {
    if (record == nullptr) {
        return;
    }
    if (auto saved = record->save(); !saved) {
        QLOG(warn, k_log_target, "install record {} cannot be saved: {}", plain(record->file()),
             saved.error());
    }
}

} // namespace quarnel::app
