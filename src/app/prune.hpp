#pragma once

#include "install/record.hpp"

namespace quarnel::app {

// After every definition of a run was processed: removes each file that the
// record says this tool installed and that no definition of the run named,
// when it still holds the recorded bytes (a warn record says why any other is
// left in place), and takes it out of the record; files the record does not
// name are never touched. Each removal is an info record; a dry run only says
// what it would remove. Nothing is pruned on the strength of a record that
// could not be read.
void prune(install::InstallRecord& record, bool dry_run);

} // namespace quarnel::app
