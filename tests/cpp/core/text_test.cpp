#include "core/text.hpp"

#include <gtest/gtest.h>

using namespace tovik;

TEST(ValidUtf8, ReplacesEveryBadSequenceAndKeepsGoodText) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xFF"
         "a",
         "\xEF\xBF\xBD"
         "a"},
        {"\xC3", "\xEF\xBF\xBD"},                                  // cut in half at the end
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        // Past and across eight bytes of ASCII, which are checked a word at a time.
        {"12345678\xFF", "12345678\xEF\xBF\xBD"},
        {"1234567\xC3\xA9", "1234567\xC3\xA9"},
        {"abcdefghijklmno\xC3", "abcdefghijklmno\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(is_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Utf8Prefix, CountsCharactersNotBytes) {
    EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
    EXPECT_EQ(utf8_length("h\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

TEST(Trim, CutsAsciiWhiteSpaceOnly) {
    EXPECT_EQ(trim("  key\r\n"), "key");
    EXPECT_EQ(trim(" \t\n"), "");
}
