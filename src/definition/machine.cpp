/*
 * Derives the definition's machine variables from uname. The lowercased system name becomes os and
 * selects the libc, musl and vendor forms. The machine field gives arch and cpu, while triplet is
 * always the compile-time build triple, whatever uname reports. current_machine_vars reads uname
 * and rejects fields that are not valid UTF-8 before deriving anything.
 */
#include "definition/machine.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"
#include "definition/build_triple.hpp"

namespace quarnel::definition {

MachineVars machine_vars_from(std::string_view sysname, std::string_view machine) {
    std::string os(sysname);
    std::ranges::transform(os, os.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool is_linux = os == "linux";
    MachineVars vars;
    vars.emplace("os", os);
    // For "Linux" and "x86_64" this gives os "linux", os_libc "linux-gnu", os_musl "linux-musl",
    // vendor "unknown" and cpu "amd64". For "Darwin" and "arm64", os_libc and os_musl are both
    // "darwin", vendor is "apple" and cpu stays "arm64".
    vars.emplace("os_libc", is_linux ? std::string("linux-gnu") : os);
    vars.emplace("os_musl", is_linux ? std::string("linux-musl") : os);
    vars.emplace("vendor", os == "darwin" ? "apple" : "unknown");
    vars.emplace("arch", std::string(machine));
    vars.emplace("cpu", machine == "x86_64" ? std::string("amd64") : std::string(machine));
    vars.emplace("triplet", std::string(k_build_triple));
    return vars;
}

Result<MachineVars> current_machine_vars() {
    utsname names{};
    if (::uname(&names) != 0) {
        return fail(fmt::format("uname should succeed: {}", errno_name(errno)));
    }
    const std::string_view sysname = names.sysname;
    const std::string_view machine = names.machine;
    if (!is_valid_utf8(sysname) || !is_valid_utf8(machine)) {
        return fail("uname fields should be valid UTF-8");
    }
    return machine_vars_from(sysname, machine);
}

} // namespace quarnel::definition
