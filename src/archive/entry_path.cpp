/*
 * Splits archive entry paths into typed components and rebuilds them, so paths are compared and
 * shortened by component rather than by text. path_components is the single parser;
 * path_from_components joins, and strip_components_from and paths_equal build on both.
 */
#include "archive/entry_path.hpp"

namespace quarnel::archive {

namespace {

std::string_view component_text(const PathComponent& component) {
    switch (component.kind) {
    case PathComponent::Kind::root:
        return "/";
    case PathComponent::Kind::current:
        return ".";
    case PathComponent::Kind::parent:
        return "..";
    case PathComponent::Kind::normal:
        break;
    }
    return component.name;
}

} // namespace

std::vector<PathComponent> path_components(std::string_view path) {
    std::vector<PathComponent> components;
    // Only a leading "." becomes a current component, so "./a/./b" gives current, a, b.
    if (path.starts_with('/')) {
        components.push_back({PathComponent::Kind::root, {}});
    } else if (path == "." || path.starts_with("./")) {
        components.push_back({PathComponent::Kind::current, {}});
    }
    std::size_t start = 0;
    // The <= takes the last part when the path has no trailing "/"; "a//b/" splits into a, "", b,
    // "", and the empty parts are dropped.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            components.push_back({PathComponent::Kind::parent, {}});
        } else if (!part.empty() && part != ".") {
            components.push_back({PathComponent::Kind::normal, std::string(part)});
        }
        start = end + 1;
    }
    return components;
}

std::string path_from_components(std::span<const PathComponent> components) {
    std::string path;
    bool separate = false;
    for (const PathComponent& component : components) {
        if (component.kind == PathComponent::Kind::root) {
            // Only ever the first component.
            path.push_back('/');
            // No separator follows the root, so root, usr, bin gives "/usr/bin".
            separate = false;
            continue;
        }
        if (separate) {
            path += '/';
        }
        path += component_text(component);
        separate = true;
    }
    return path;
}

std::string strip_components_from(std::string_view path, unsigned count) {
    const std::vector<PathComponent> components = path_components(path);
    // A root or leading current component counts like any other: "./pkg/bin" with count 1 gives
    // "pkg/bin".
    if (components.size() <= count) {
        return {};
    }
    return path_from_components(std::span(components).subspan(count));
}

bool paths_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

} // namespace quarnel::archive
