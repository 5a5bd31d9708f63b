/*
 * Checks that fetch::last_path_segment returns a URL's last path segment in percent-encoded form,
 * leaving out the query and fragment, resolving dot segments, encoding non-ASCII bytes and braces
 * and splitting on a backslash, and that it fails on a relative URL, an out-of-range port or an
 * empty string.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "fetch/url.hpp"

using namespace quarnel;

TEST(Url, LastPathSegmentInEncodedForm) {
    // A trailing slash or a URL with no path gives an empty segment, which counts as success, not
    // failure.
    const std::pair<std::string, std::string> cases[] = {
        {"https://example.org/releases/tool-1.0-linux.tar.gz", "tool-1.0-linux.tar.gz"},
        {"http://example.org/get?file=tool.tar.gz", "get"},
        {"http://example.org/a/b/../c.tar.xz#part.gz", "c.tar.xz"},
        {"http://example.org/dir/", ""},
        {"http://example.org", ""},
        {"http://example.org/x%20y.tar.gz", "x%20y.tar.gz"},
        {"http://example.org/caf\xC3\xA9.tar.gz", "caf%C3%A9.tar.gz"},
        {"http://example.org/%7Bv%7D/{v}.tar.gz", "%7Bv%7D.tar.gz"},
        {"http://example.org/a\\b.tar.bz2", "b.tar.bz2"},
        {"custom://host/x/tool.tar.bz2", "tool.tar.bz2"},
    };
    for (const auto& [url, segment] : cases) {
        auto found = fetch::last_path_segment(url);
        ASSERT_TRUE(found) << url << ": " << found.error();
        EXPECT_EQ(*found, segment) << url;
    }
    for (const char* bad : {"releases/tool.tar.gz", "http://example.org:99999/tool.tar.gz", ""}) {
        EXPECT_FALSE(fetch::last_path_segment(bad)) << bad;
    }
}
