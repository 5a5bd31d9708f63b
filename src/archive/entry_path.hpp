#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::archive {

// One component of an entry path, split at "/".
struct PathComponent {
    enum class Kind { root, current, parent, normal };
    Kind kind = Kind::normal;
    std::string name; // only for normal components

    bool operator==(const PathComponent&) const = default;
};

// The components of a path: a leading "/" gives a root component, a leading
// "." (of a relative path) a current-folder one; empty parts and any other "."
// are dropped; ".." is a parent component.
std::vector<PathComponent> path_components(std::string_view path);

// Joins components with "/", the root giving the leading "/"; none give "".
std::string path_from_components(std::span<const PathComponent> components);

// The path without its first `count` components, rebuilt; "" when it has no more.
std::string strip_components_from(std::string_view path, unsigned count);

// Whether two paths have the same components ("bin//tool" equals "bin/tool",
// "./tool" does not equal "tool").
bool paths_equal(std::string_view a, std::string_view b);

} // namespace quarnel::archive
