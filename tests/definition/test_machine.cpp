/*
 * Tests how the uname system name and machine fields become the seven machine variables, and how a
 * checksum lookup fills a key template with them. The tests call machine_vars_from with fixed
 * pairs and check current_machine_vars against uname on the running host. They then drive
 * lookup_checksum and find_templated_checksum through checksum_with, which builds a
 * ChecksumDefinition from an optional key template and a values map. lookup_checksum reports a
 * missing entry as an empty value, while find_templated_checksum turns it into a stop message.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <string>

#include "base/error.hpp"
#include "definition/build_triple.hpp"
#include "definition/machine.hpp"
#include "definition/selection.hpp"

using namespace quarnel;

namespace {

// The message a stop carries, or a note that the call returned normally.
template <class F>
std::string stop_message(F&& call) {
    // Only a Stop is caught; any other exception passes through to the test. A normal return gives
    // a fixed marker, so callers can always compare strings.
    try {
        call();
    } catch (const Stop& stop) {
        return stop.message;
    }
    return "(no stop)";
}

definition::ChecksumDefinition checksum_with(std::optional<std::string> key,
                                             std::map<std::string, std::string> values) {
    // Only key and values are set; every other field keeps its default-constructed value.
    definition::ChecksumDefinition checksum;
    checksum.key = std::move(key);
    checksum.values = std::move(values);
    return checksum;
}

} // namespace

TEST(Machine, MachineVarsFromUnameFields) {
    struct Case {
        std::string_view sysname;
        std::string_view machine;
        definition::MachineVars expected;
    };
    // Every case expects triplet to be the compile-time build triple, so triplet never comes from
    // the uname fields.
    const std::string triple(k_build_triple);
    // Linux x86_64 gives arch x86_64 but cpu amd64. Darwin gives vendor apple, with os_libc and
    // os_musl both plain "darwin". Only Linux gets the -gnu and -musl suffixes.
    const Case cases[] = {
        {"Linux",
         "x86_64",
         {{"os", "linux"},
          {"os_libc", "linux-gnu"},
          {"os_musl", "linux-musl"},
          {"vendor", "unknown"},
          {"arch", "x86_64"},
          {"cpu", "amd64"},
          {"triplet", triple}}},
        {"Linux",
         "aarch64",
         {{"os", "linux"},
          {"os_libc", "linux-gnu"},
          {"os_musl", "linux-musl"},
          {"vendor", "unknown"},
          {"arch", "aarch64"},
          {"cpu", "aarch64"},
          {"triplet", triple}}},
        {"Darwin",
         "arm64",
         {{"os", "darwin"},
          {"os_libc", "darwin"},
          {"os_musl", "darwin"},
          {"vendor", "apple"},
          {"arch", "arm64"},
          {"cpu", "arm64"},
          {"triplet", triple}}},
        {"FreeBSD",
         "amd64",
         {{"os", "freebsd"},
          {"os_libc", "freebsd"},
          {"os_musl", "freebsd"},
          {"vendor", "unknown"},
          {"arch", "amd64"},
          {"cpu", "amd64"},
          {"triplet", triple}}},
        // Only the system name is lower-cased; the machine field is taken as it is.
        {"LINUX",
         "X86_64",
         {{"os", "linux"},
          {"os_libc", "linux-gnu"},
          {"os_musl", "linux-musl"},
          {"vendor", "unknown"},
          {"arch", "X86_64"},
          {"cpu", "X86_64"},
          {"triplet", triple}}},
    };
    for (const auto& c : cases) {
        // The streamed pair names the failing case.
        EXPECT_EQ(definition::machine_vars_from(c.sysname, c.machine), c.expected)
            << c.sysname << " " << c.machine;
    }
}

TEST(Machine, CurrentMachineVarsDescribeThisMachine) {
    utsname names{};
    // ASSERT ends the test if uname fails, so the zero-filled fields are never compared.
    ASSERT_EQ(::uname(&names), 0);
    const auto current = definition::current_machine_vars().value();
    // The seven keys are os, os_libc, os_musl, vendor, arch, cpu and triplet.
    EXPECT_EQ(current.size(), 7U);
    EXPECT_EQ(current, definition::machine_vars_from(names.sysname, names.machine));
    EXPECT_EQ(current.at("triplet"), k_build_triple);
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(current.at("os"), "linux");
    EXPECT_EQ(current.at("cpu"), "amd64");
#endif
}

TEST(Machine, LookupFillsTheKeyTemplate) {
    const auto machine = definition::current_machine_vars().value();
    // The expected key is built from this host's own variables, so the test passes on any machine.
    const std::string os_cpu = machine.at("os") + "-" + machine.at("cpu");
    const std::string triple(k_build_triple);

    // "{os}-{cpu}" picks this machine's entry among others.
    const auto by_os_cpu =
        definition::lookup_checksum(
            checksum_with("{os}-{cpu}", {{os_cpu, "aaaa"}, {"plan9-mips", "bbbb"}, {triple, "cccc"}}))
            .value();
    // The filled template, for example "linux-amd64" on a Linux x86_64 host.
    EXPECT_EQ(by_os_cpu.key, os_cpu);
    EXPECT_EQ(by_os_cpu.value, "aaaa");

    // Without a key template the build's triple is the key.
    const auto by_triple =
        definition::lookup_checksum(checksum_with(std::nullopt, {{os_cpu, "aaaa"}, {triple, "cccc"}}))
            .value();
    // With no template, the key falls back to the build triple, so the "cccc" entry wins over the
    // os-cpu one.
    EXPECT_EQ(by_triple.key, triple);
    EXPECT_EQ(by_triple.value, "cccc");

    // A key without placeholders is used as it stands.
    EXPECT_EQ(definition::find_templated_checksum(checksum_with("any", {{"any", "dddd"}})).value(), "dddd");
    // Values are returned as written, upper case included.
    EXPECT_EQ(definition::find_templated_checksum(checksum_with(std::nullopt, {{triple, "ABCDEF"}})).value(),
              "ABCDEF");
    // Keys match exactly.
    const auto upper = definition::lookup_checksum(checksum_with("ANY", {{"any", "dddd"}})).value();
    // "ANY" has no placeholders and is used as it stands. It differs in case from "any", so the
    // lookup succeeds with an empty value.
    EXPECT_EQ(upper.key, "ANY");
    EXPECT_FALSE(upper.value);
}

// The texts are whole stop messages: the installers end the run with them.
TEST(Machine, MissingChecksumEntryIsTheStopMessage) {
    // A template that fills but matches nothing and an empty table both give this same text.
    const std::string expected = "expects checksum machine-dependent variables in definition";
    EXPECT_EQ(definition::find_templated_checksum(checksum_with("{os}-{cpu}", {{"plan9-mips", "b"}})).error(),
              expected);
    EXPECT_EQ(definition::find_templated_checksum(checksum_with(std::nullopt, {})).error(), expected);
    // lookup_checksum reports the absence instead of failing.
    EXPECT_FALSE(definition::lookup_checksum(checksum_with(std::nullopt, {})).value().value);
}

TEST(Machine, UnfillableKeyTemplateIsTheStopMessage) {
    // An unfillable template makes lookup_checksum itself fail, unlike a missing entry.
    EXPECT_FALSE(definition::lookup_checksum(checksum_with("{platform}", {{"x", "y"}})));
    const auto message =
        definition::find_templated_checksum(checksum_with("{platform}", {{"x", "y"}})).error();
    EXPECT_EQ(message, R"(checksum key template should fill correctly: KeyError("Invalid key: platform"))");
    // An unclosed brace is reported inside a longer message, so only the inner text is matched.
    const auto braces = definition::find_templated_checksum(checksum_with("{os", {{"x", "y"}})).error();
    EXPECT_NE(braces.find(R"(Invalid("Expected '}' before end of string"))"), std::string::npos) << braces;
}
