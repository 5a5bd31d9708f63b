#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/entry_path.hpp"
#include "definition/records.hpp"

namespace quarnel::install {

// Which members of an update list the entries of one archive matched, and the
// entries that could have been meant for the others, so that a member the
// archive lacks (a typo, a wrong strip_components, a changed upstream layout)
// stops the run with a useful message instead of installing nothing quietly.
class MemberMatches {
public:
    MemberMatches(std::span<const definition::TarMemberDefinition* const> members,
                  std::uint8_t strip_components);

    // An entry: its raw path and the components left after stripping.
    void saw_entry(std::string_view entry_path, const std::vector<archive::PathComponent>& stripped);

    // The message for the members no entry matched, empty when every one was:
    // `with strip_components = 1, archive has no entry "gh" ("x/bin/gh" would
    // match with strip_components = 2); no entry "gh.1" (none is named "gh.1")`.
    std::string unmatched_message() const;

private:
    struct Wanted {
        std::string dest;
        std::vector<archive::PathComponent> components;
        bool matched = false;
        std::vector<std::string> candidates; // raw paths of entries with the same last name
    };
    std::vector<Wanted> m_wanted;
    std::uint8_t m_strip;
};

} // namespace quarnel::install
