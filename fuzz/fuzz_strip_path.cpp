// libFuzzer entry point for entry-path splitting, stripping and matching: the
// first byte is a strip count, the rest two paths separated by a NUL.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/entry_path.hpp"

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarnel::archive;
    if (size == 0) {
        return 0;
    }
    const unsigned count = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto split = rest.find('\0');
    const std::string_view a = rest.substr(0, split);
    const std::string_view b = split == std::string_view::npos ? a : rest.substr(split + 1);

    const auto components = path_components(a);
    // Rebuilding is lossless for the components.
    const std::string rebuilt = path_from_components(components);
    check(path_components(rebuilt) == components);
    check(paths_equal(a, rebuilt));

    // Stripping drops exactly the first `count` components.
    const std::string stripped = strip_components_from(a, count);
    const std::vector<PathComponent> expected =
        count >= components.size() ? std::vector<PathComponent>{}
                                   : std::vector<PathComponent>(components.begin() + count, components.end());
    check(path_components(stripped) == expected);
    check(strip_components_from(a, 0) == rebuilt);

    // Equality is an equivalence on components.
    check(paths_equal(a, a));
    check(paths_equal(a, b) == paths_equal(b, a));
    check(paths_equal(a, b) == (components == path_components(b)));
    return 0;
}
