#pragma once

#include <map>
#include <optional>
#include <string>

#include "config.hpp"

namespace quarnel::vars {

using MachineVars = std::map<std::string, std::string, std::less<>>;

// The seven variables of this machine: os, os_libc, os_musl, vendor, arch, cpu, triplet.
MachineVars current_machine_vars();

// The variables derived from a uname system name and machine field.
MachineVars machine_vars_from(std::string_view sysname, std::string_view machine);

// The key this machine's checksum is looked up under, and the value found there.
// A key template that cannot be filled stops the run.
struct ChecksumLookup {
    std::string key;
    std::optional<std::string> value;
};
ChecksumLookup lookup_checksum(const config::ChecksumDefinition& checksum);

// The expected checksum for this machine. No entry stops the run with
// "expects checksum machine-dependent variables in definition".
std::string find_templated_checksum(const config::ChecksumDefinition& checksum);

} // namespace quarnel::vars
