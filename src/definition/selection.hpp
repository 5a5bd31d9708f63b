#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "definition/machine.hpp"
#include "definition/records.hpp"

namespace quarnel::definition {

// The URL for this machine: the filled `source_url`, else the first entry of
// `source_urls` under one of this machine's keys (the build triple,
// "{os}-{arch}", "{os}-{cpu}", "_any_"), left unfilled. Errors (whole stop
// messages): "'source_url' format string should be correct: {fill error}",
// "neither source_url nor source_urls given",
// "'source_url_map' should contain a choice for current machine".
Result<std::string> choose_url(const BinaryConfig& config, const MachineVars& variables);

// The key this machine's checksum is looked up under, and the value found there.
struct ChecksumLookup {
    std::string key;
    std::optional<std::string> value;
};
// Error (a whole stop message): "checksum key template should fill correctly: {fill error}".
Result<ChecksumLookup> lookup_checksum(const ChecksumDefinition& checksum);

// The expected checksum for this machine. Errors (whole stop messages): those
// of lookup_checksum, and "expects checksum machine-dependent variables in
// definition" when there is no entry for this machine.
Result<std::string> find_templated_checksum(const ChecksumDefinition& checksum);

} // namespace quarnel::definition
