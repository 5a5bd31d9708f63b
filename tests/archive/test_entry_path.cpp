/*
 * Table tests for two entry-path helpers: strip_components_from, which normalises a path and drops
 * its leading components, and paths_equal, which compares paths component by component.
 */
#include <gtest/gtest.h>

#include <string>

#include "archive/entry_path.hpp"

using namespace quarnel;

// Doubled slashes, inner . components and a trailing slash are dropped, but .. stays and a leading
// ./ is kept when nothing is stripped. A leading slash counts as one component, and stripping more
// components than exist gives an empty path.
TEST(EntryPath, StripComponents) {
    struct Case {
        std::string path;
        unsigned strip;
        std::string stripped;
    };
    const Case cases[] = {
        {"tool-1.2/bin/tool", 2, "tool"},
        {"tool-1.2/README", 2, ""},
        {"tool-1.2/README", 255, ""},
        {"./tool", 0, "./tool"},
        {"./tool", 1, "tool"},
        {".", 0, "."},
        {"/usr/bin/tool", 0, "/usr/bin/tool"},
        {"/usr/bin/tool", 1, "usr/bin/tool"},
        {"/", 0, "/"},
        {"/", 1, ""},
        {"bin//tool", 0, "bin/tool"},
        {"bin/./tool", 0, "bin/tool"},
        {"a/./../b/", 0, "a/../b"},
        {"../tool", 1, "tool"},
        {"dir/", 0, "dir"},
        {"//a//b//", 1, "a/b"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(archive::strip_components_from(c.path, c.strip), c.stripped)
            << "'" << c.path << "' strip " << c.strip;
    }
}

// Equality ignores doubled slashes, inner dots and trailing slashes. A leading ./ or / still makes
// paths differ, .. is not resolved, case matters, and . differs from the empty path.
TEST(EntryPath, EqualityIsComponentWise) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {"bin/tool", "bin//tool", true},
        {"bin/tool", "bin/./tool", true},
        {"bin/tool", "bin/tool/", true},
        {"tool", "./tool", false},
        {"tool", "/tool", false},
        {"tool", "a/../tool", false},
        {"../tool", "../tool", true},
        {".", "", false},
        {"", "", true},
        {"Tool", "tool", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(archive::paths_equal(c.a, c.b), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
    }
}
