/*
 * Tracks which wanted tar members a scan of an archive has matched, and words the error for the
 * rest. The constructor splits each member's dest into path components. saw_entry is fed each
 * entry's raw path and its components after stripping. It marks exact matches, and for members not
 * yet matched it keeps up to three entries whose last name is the same. unmatched_message explains
 * each member that is still missing. For a candidate, it suggests a strip_components value that
 * would have made it match, or says it sits in another folder. It returns an empty string when
 * every member matched.
 */
#include "install/member_matches.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace quarnel::install {

namespace {

// Enough to point at the right entry without copying a whole listing.
constexpr std::size_t k_max_candidates = 3;

// Yields null for an empty path or one whose final component is not of the normal kind. Neither
// side of a name comparison can then use such a component.
const std::string* last_name(const std::vector<archive::PathComponent>& components) {
    if (components.empty() || components.back().kind != archive::PathComponent::Kind::normal) {
        return nullptr;
    }
    return &components.back().name;
}

// The strip_components value that makes an entry path match, if one does.
std::optional<unsigned> strip_that_matches(std::string_view entry_path,
                                           const std::vector<archive::PathComponent>& wanted) {
    const std::size_t count = archive::path_components(entry_path).size();
    // Tries every strip from 0 up to the entry's component count, capped at 255 because
    // strip_components is a uint8_t. The smallest value that works is returned. For example, entry
    // tool-1.2/bin/tool against wanted bin/tool fails at 0 and gives 1.
    for (unsigned strip = 0; strip <= count && strip <= 255; ++strip) {
        if (archive::path_components(archive::strip_components_from(entry_path, strip)) == wanted) {
            return strip;
        }
    }
    return std::nullopt;
}

} // namespace

MemberMatches::MemberMatches(std::span<const definition::TarMemberDefinition* const> members,
                             std::uint8_t strip_components)
    : m_strip(strip_components) {
    m_wanted.reserve(members.size());
    for (const definition::TarMemberDefinition* member : members) {
        // Each member starts unmatched with no candidates.
        m_wanted.push_back({member->dest, archive::path_components(member->dest), false, {}});
    }
}

void MemberMatches::saw_entry(std::string_view entry_path,
                              const std::vector<archive::PathComponent>& stripped) {
    const std::vector<archive::PathComponent> raw = archive::path_components(entry_path);
    const std::string* name = last_name(raw);
    for (Wanted& wanted : m_wanted) {
        // A match is final: later entries never unset it. Once matched, no further candidates are
        // gathered, and the message skips this member anyway.
        if (wanted.components == stripped) {
            wanted.matched = true;
        } else if (!wanted.matched && name != nullptr && wanted.candidates.size() < k_max_candidates) {
            const std::string* wanted_name = last_name(wanted.components);
            if (wanted_name != nullptr && *wanted_name == *name) {
                wanted.candidates.emplace_back(entry_path);
            }
        }
    }
}

std::string MemberMatches::unmatched_message() const {
    std::string parts;
    for (const Wanted& wanted : m_wanted) {
        if (wanted.matched) {
            continue;
        }
        parts += parts.empty() ? "" : "; ";
        parts += "no entry " + quarnel::quoted(wanted.dest);
        const std::string* name = last_name(wanted.components);
        // Without candidates, the hint only says that no entry has the wanted final name, and is
        // omitted when the wanted path has no such name.
        if (wanted.candidates.empty()) {
            if (name != nullptr) {
                parts += " (none is named " + quarnel::quoted(*name) + ")";
            }
            continue;
        }
        std::string hints;
        for (const std::string& candidate : wanted.candidates) {
            hints += hints.empty() ? "" : ", ";
            if (const auto strip = strip_that_matches(candidate, wanted.components)) {
                hints += fmt::format("{} would match with strip_components = {}", quarnel::quoted(candidate),
                                     *strip);
            } else {
                hints += fmt::format("{} has that name in another folder", quarnel::quoted(candidate));
            }
        }
        parts += " (" + hints + ")";
    }
    if (parts.empty()) {
        return {};
    }
    // For example: with strip_components = 0, archive has no entry bin/tool, followed by the hint
    // that tool-1.2/bin/tool would match with strip_components = 1.
    return fmt::format("with strip_components = {}, archive has {}", m_strip, parts);
}

} // namespace quarnel::install
