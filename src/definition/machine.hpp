#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quarnel::definition {

using MachineVars = std::map<std::string, std::string, std::less<>>;

// The seven variables of this machine: os, os_libc, os_musl, vendor, arch, cpu, triplet.
// Errors: "uname should succeed: {errno name}", "uname fields should be valid UTF-8".
Result<MachineVars> current_machine_vars();

// The variables derived from a uname system name and machine field.
MachineVars machine_vars_from(std::string_view sysname, std::string_view machine);

} // namespace quarnel::definition
