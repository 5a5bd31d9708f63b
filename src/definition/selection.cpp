/*
 * Picks the download URL and the expected checksum for the current machine from a parsed
 * definition. choose_url prefers a filled source_url and otherwise tries source_urls keys from the
 * most specific to the least specific. lookup_checksum fills the checksum key template, using the
 * build triple when no key is given, and reads the matching entry; find_templated_checksum turns a
 * missing entry into an error. Every template fill goes through fill, which puts the caller's
 * context before the fill error.
 */
#include "definition/selection.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "definition/build_triple.hpp"
#include "definition/checks.hpp"
#include "definition/template.hpp"

namespace quarnel::definition {

namespace {

// Turns a fill error into one message, the context and then the to_string form, e.g. "'source_url'
// format string should be correct: KeyError(\"Invalid key: platform\")".
Result<std::string> fill(std::string_view text, const MachineVars& variables, std::string_view what) {
    auto filled = fill_template(text, variables);
    if (!filled) {
        return fail(fmt::format("{}: {}", what, to_string(filled.error())));
    }
    return std::move(*filled);
}

} // namespace

Result<std::string> choose_url(const BinaryConfig& config, const MachineVars& variables) {
    if (config.source_url) {
        return fill(*config.source_url, variables, "'source_url' format string should be correct");
    }
    if (!config.source_urls) {
        return fail("neither source_url nor source_urls given");
    }
    // These two always fill: os, arch and cpu are always defined.
    TRY_ASSIGN(std::string os_arch,
               fill("{os}-{arch}", variables, "source_urls key template should be correct"));
    TRY_ASSIGN(std::string os_cpu,
               fill("{os}-{cpu}", variables, "source_urls key template should be correct"));
    // The array order is the priority: the build triple beats "{os}-{arch}", which beats
    // "{os}-{cpu}", and "_any_" is the last resort. The URL found is returned as stored, with no
    // template fill.
    const std::string candidates[] = {std::string(k_build_triple), os_arch, os_cpu, "_any_"};
    for (const auto& candidate : candidates) {
        const auto found = config.source_urls->find(candidate);
        if (found != config.source_urls->end()) {
            QLOG(debug, "quarnel::config", "Matched key '{}' from source_urls ('{}')", found->first,
                 found->second);
            return found->second;
        }
    }
    return fail("'source_url_map' should contain a choice for current machine");
}

Result<ChecksumLookup> lookup_checksum(const ChecksumDefinition& checksum) {
    // The machine variables are read here rather than taken from a caller, so the key always
    // reflects the running machine.
    TRY_ASSIGN(const MachineVars machine, current_machine_vars());
    const std::string_view key_template = checksum.key ? std::string_view(*checksum.key) : k_build_triple;
    TRY_ASSIGN(std::string key, fill(key_template, machine, "checksum key template should fill correctly"));
    QLOG(debug, "quarnel::vars", "looking for checksum with key: {}", key);
    ChecksumLookup lookup{std::move(key), std::nullopt};
    if (const auto found = checksum.values.find(lookup.key); found != checksum.values.end()) {
        // A key with no entry leaves value empty instead of failing, so callers can tell "no
        // entry" apart from a fill error.
        lookup.value = std::string(checksum_digits(found->second));
    }
    return lookup;
}

Result<std::string> find_templated_checksum(const ChecksumDefinition& checksum) {
    TRY_ASSIGN(ChecksumLookup lookup, lookup_checksum(checksum));
    if (!lookup.value) {
        return fail("expects checksum machine-dependent variables in definition");
    }
    return std::move(*lookup.value);
}

} // namespace quarnel::definition
