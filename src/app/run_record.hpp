#pragma once

#include <filesystem>
#include <memory>

#include "install/record.hpp"

namespace quarnel::app {

// The install record of target_dir for a run; read-only for a dry run (which
// creates nothing). A record that cannot be opened (a state folder that
// cannot be made, an unreadable record that cannot be set aside) warns and
// gives none: the run then hashes every file and records and prunes nothing.
std::unique_ptr<install::InstallRecord> open_run_record(const std::filesystem::path& target_dir,
                                                        bool dry_run);

// Saves what changed since the last save (stats of files hashed again, files
// pruned); a failure warns.
void save_run_record(install::InstallRecord* record);

} // namespace quarnel::app
