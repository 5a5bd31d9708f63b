/*
 * Derives the variables that describe this machine from uname and uses them to find this machine's
 * value in a checksum definition. machine_vars_from maps the lowercased system name and the
 * machine field to seven strings; current_machine_vars feeds it uname's fields. lookup_checksum
 * fills the key template with them and looks the key up; find_templated_checksum stops the run
 * when nothing is found.
 */
#include "vars.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

#include <fmt/format.h>

#include "log.hpp"
#include "quote.hpp"
#include "template.hpp"
#include "triple.hpp"

namespace quarnel::vars {

MachineVars machine_vars_from(std::string_view sysname, std::string_view machine) {
    std::string os(sysname);
    // Only the system name is lowercased; the machine field is used as given.
    std::ranges::transform(os, os.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool is_linux = os == "linux";
    MachineVars vars;
    vars.emplace("os", os);
    // For "Linux" and "x86_64": os "linux", os_libc "linux-gnu", os_musl "linux-musl", vendor
    // "unknown", cpu "amd64"; for "Darwin", os_libc and os_musl stay "darwin" and vendor is
    // "apple".
    vars.emplace("os_libc", is_linux ? std::string("linux-gnu") : os);
    vars.emplace("os_musl", is_linux ? std::string("linux-musl") : os);
    vars.emplace("vendor", os == "darwin" ? "apple" : "unknown");
    vars.emplace("arch", std::string(machine));
    vars.emplace("cpu", machine == "x86_64" ? std::string("amd64") : std::string(machine));
    vars.emplace("triplet", std::string(k_build_triple));
    return vars;
}

MachineVars current_machine_vars() {
    utsname names{};
    if (::uname(&names) != 0) {
        stop(fmt::format("uname should succeed: {}", errno_name(errno)));
    }
    const std::string_view sysname = names.sysname;
    const std::string_view machine = names.machine;
    // Both fields are checked before use, and either failing check stops the run.
    if (!is_valid_utf8(sysname) || !is_valid_utf8(machine)) {
        stop("uname fields should be valid UTF-8");
    }
    return machine_vars_from(sysname, machine);
}

ChecksumLookup lookup_checksum(const config::ChecksumDefinition& checksum) {
    const MachineVars machine = current_machine_vars();
    // A definition without a key template is looked up under the build triple itself.
    const std::string_view key_template = checksum.key ? std::string_view(*checksum.key) : k_build_triple;
    auto key = fill_template(key_template, machine);
    if (!key) {
        stop("checksum key template should fill correctly", to_string(key.error()));
    }
    QLOG(debug, "quarnel::vars", "looking for checksum with key: {}", *key);
    ChecksumLookup lookup{std::move(*key), std::nullopt};
    if (const auto found = checksum.values.find(lookup.key); found != checksum.values.end()) {
        lookup.value = found->second;
    }
    return lookup;
}

std::string find_templated_checksum(const config::ChecksumDefinition& checksum) {
    auto lookup = lookup_checksum(checksum);
    if (!lookup.value) {
        stop("expects checksum machine-dependent variables in definition");
    }
    return std::move(*lookup.value);
}

} // namespace quarnel::vars
