/*
 * Tests the vars functions. machine_vars_from maps uname's system and machine fields to seven
 * named variables, and current_machine_vars applies it to this host. lookup_checksum and
 * find_templated_checksum fill a checksum definition's key template from those variables and pick
 * the matching entry. When no entry matches, lookup_checksum returns the key with an empty value,
 * while find_templated_checksum throws Stop. Both throw when the template cannot be filled. The
 * helpers build definitions and capture a Stop's message so tests can compare its text.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <string>

#include "error.hpp"
#include "triple.hpp"
#include "vars.hpp"

using namespace quarnel;

namespace {

// The message a stop carries, or a note that the call returned normally.
template <class F>
std::string stop_message(F&& call) {
    // Only Stop is caught; any other exception leaves the helper and fails the test.
    try {
        call();
    } catch (const Stop& stop) {
        return stop.message;
    }
    return "(no stop)";
}

// Sets only key and values, so every other member of the definition keeps its default.
config::ChecksumDefinition checksum_with(std::optional<std::string> key,
                                         std::map<std::string, std::string> values) {
    config::ChecksumDefinition checksum;
    checksum.key = std::move(key);
    checksum.values = std::move(values);
    return checksum;
}

} // namespace

TEST(Vars, MachineVarsFromUnameFields) {
    struct Case {
        std::string_view sysname;
        std::string_view machine;
        vars::MachineVars expected;
    };
    // The triplet entry comes from the build's triple, not from uname, so every case expects the
    // same value.
    const std::string triple(k_build_triple);
    // Per these cases, os_libc and os_musl add -gnu and -musl only for Linux and repeat os
    // elsewhere, vendor is apple only for Darwin, and cpu maps x86_64 to amd64 while arch keeps
    // the raw field.
    const Case cases[] = {
        {"Linux", "x86_64",
         {{"os", "linux"}, {"os_libc", "linux-gnu"}, {"os_musl", "linux-musl"}, {"vendor", "unknown"},
          {"arch", "x86_64"}, {"cpu", "amd64"}, {"triplet", triple}}},
        {"Linux", "aarch64",
         {{"os", "linux"}, {"os_libc", "linux-gnu"}, {"os_musl", "linux-musl"}, {"vendor", "unknown"},
          {"arch", "aarch64"}, {"cpu", "aarch64"}, {"triplet", triple}}},
        {"Darwin", "arm64",
         {{"os", "darwin"}, {"os_libc", "darwin"}, {"os_musl", "darwin"}, {"vendor", "apple"},
          {"arch", "arm64"}, {"cpu", "arm64"}, {"triplet", triple}}},
        {"FreeBSD", "amd64",
         {{"os", "freebsd"}, {"os_libc", "freebsd"}, {"os_musl", "freebsd"}, {"vendor", "unknown"},
          {"arch", "amd64"}, {"cpu", "amd64"}, {"triplet", triple}}},
        // Only the system name is lower-cased; the machine field is taken as it is.
        {"LINUX", "X86_64",
         {{"os", "linux"}, {"os_libc", "linux-gnu"}, {"os_musl", "linux-musl"}, {"vendor", "unknown"},
          {"arch", "X86_64"}, {"cpu", "X86_64"}, {"triplet", triple}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vars::machine_vars_from(c.sysname, c.machine), c.expected) << c.sysname << " " << c.machine;
    }
}

TEST(Vars, CurrentMachineVarsDescribeThisMachine) {
    utsname names{};
    // ASSERT ends the test here if uname fails, so names is never compared while unfilled.
    ASSERT_EQ(::uname(&names), 0);
    const auto current = vars::current_machine_vars();
    // Seven entries: os, os_libc, os_musl, vendor, arch, cpu and triplet.
    EXPECT_EQ(current.size(), 7U);
    EXPECT_EQ(current, vars::machine_vars_from(names.sysname, names.machine));
    EXPECT_EQ(current.at("triplet"), k_build_triple);
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(current.at("os"), "linux");
    EXPECT_EQ(current.at("cpu"), "amd64");
#endif
}

TEST(Vars, LookupFillsTheKeyTemplate) {
    const auto machine = vars::current_machine_vars();
    // On x86-64 Linux this is "linux-amd64", the key "{os}-{cpu}" should expand to.
    const std::string os_cpu = machine.at("os") + "-" + machine.at("cpu");
    const std::string triple(k_build_triple);

    // "{os}-{cpu}" picks this machine's entry among others.
    const auto by_os_cpu = vars::lookup_checksum(
        checksum_with("{os}-{cpu}", {{os_cpu, "aaaa"}, {"plan9-mips", "bbbb"}, {triple, "cccc"}}));
    EXPECT_EQ(by_os_cpu.key, os_cpu);
    EXPECT_EQ(by_os_cpu.value, "aaaa");

    // Without a key template the build's triple is the key.
    const auto by_triple = vars::lookup_checksum(checksum_with(std::nullopt, {{os_cpu, "aaaa"}, {triple, "cccc"}}));
    EXPECT_EQ(by_triple.key, triple);
    EXPECT_EQ(by_triple.value, "cccc");

    // A key without placeholders is used as it stands.
    EXPECT_EQ(vars::find_templated_checksum(checksum_with("any", {{"any", "dddd"}})), "dddd");
    // Values are returned as written, upper case included.
    EXPECT_EQ(vars::find_templated_checksum(checksum_with(std::nullopt, {{triple, "ABCDEF"}})), "ABCDEF");
    // Keys match exactly.
    const auto upper = vars::lookup_checksum(checksum_with("ANY", {{"any", "dddd"}}));
    EXPECT_EQ(upper.key, "ANY");
    EXPECT_FALSE(upper.value);
}

TEST(Vars, MissingChecksumEntryStops) {
    const std::string expected = "expects checksum machine-dependent variables in definition";
    // A filled template with no matching entry, and an empty map with no template, both stop with
    // the same message.
    EXPECT_THROW(vars::find_templated_checksum(checksum_with("{os}-{cpu}", {{"plan9-mips", "bbbb"}})), Stop);
    EXPECT_EQ(stop_message([] { vars::find_templated_checksum(checksum_with("{os}-{cpu}", {{"plan9-mips", "b"}})); }),
              expected);
    EXPECT_EQ(stop_message([] { vars::find_templated_checksum(checksum_with(std::nullopt, {})); }), expected);
    // lookup_checksum reports the absence instead of stopping.
    EXPECT_FALSE(vars::lookup_checksum(checksum_with(std::nullopt, {})).value);
}

TEST(Vars, UnfillableKeyTemplateStops) {
    // An unknown placeholder stops even lookup_checksum, unlike a missing entry.
    EXPECT_THROW(vars::lookup_checksum(checksum_with("{platform}", {{"x", "y"}})), Stop);
    const auto message = stop_message([] { vars::find_templated_checksum(checksum_with("{platform}", {{"x", "y"}})); });
    // Only a substring is checked, since the message has text before the KeyError part.
    EXPECT_NE(message.find(R"(: KeyError("Invalid key: platform"))"), std::string::npos) << message;
    // An unclosed brace is reported as a parse error rather than a missing key.
    const auto braces = stop_message([] { vars::find_templated_checksum(checksum_with("{os", {{"x", "y"}})); });
    EXPECT_NE(braces.find(R"(Invalid("Expected '}' before end of string"))"), std::string::npos) << braces;
}
