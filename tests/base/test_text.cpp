#include <gtest/gtest.h>

#include "base/text.hpp"

using namespace quarnel;

TEST(Text, TextAndPathForms) {
    struct Case {
        std::string input;
        std::string quoted;
        std::string plain;
    };
    const Case cases[] = {
        {"plain", "\"plain\"", "plain"},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
        {"t\tr\rn\n", "\"t\\tr\\rn\\n\"", "t\tr\rn\n"},
        {std::string("nul\0x", 5), "\"nul\\0x\"", std::string("nul\0x", 5)},
        {"bell\x07", "\"bell\\u{7}\"", "bell\x07"},
        {"del\x7f", "\"del\\u{7f}\"", "del\x7f"},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "caf\xC3\xA9"},
        {"zw\xE2\x80\x8B", "\"zw\\u{200b}\"", "zw\xE2\x80\x8B"},
        {"bad\xFFz", "\"bad\\xFFz\"", "bad\xEF\xBF\xBDz"},
        {"trunc\xC3", "\"trunc\\xC3\"", "trunc\xEF\xBF\xBD"},
        {"over\xC0\xAF", "\"over\\xC0\\xAF\"", "over\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"sur\xED\xA0\x80", "\"sur\\xED\\xA0\\x80\"", "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted(std::filesystem::path(c.input)), c.quoted) << c.input;
        EXPECT_EQ(plain(std::filesystem::path(c.input)), c.plain) << c.input;
    }
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("bad\xFF"));
}
