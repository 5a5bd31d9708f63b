#include "vars.hpp"

namespace quarnel::vars {

MachineVars current_machine_vars() { return {}; }
MachineVars machine_vars_from(std::string_view, std::string_view) { return {}; }
ChecksumLookup lookup_checksum(const config::ChecksumDefinition&) { return {}; }
std::string find_templated_checksum(const config::ChecksumDefinition&) { return {}; }

} // namespace quarnel::vars
