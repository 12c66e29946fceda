/*
 * Checks that reply_text returns true with the JSON, or false with a reason, in the same string.
 */
#include "state/call.hpp"

#include <gtest/gtest.h>

using namespace tovik::app;
using nlohmann::json;

TEST(ReplyText, AReplyThatCannotBeWrittenRejectsTheCall) {
    std::string text;
    EXPECT_TRUE(reply_text(Reply::of({{"ok", true}}), text));
    EXPECT_EQ(text, R"({"ok":true})");
    // The byte FF never occurs in UTF-8, so nlohmann's json cannot write this string.
    EXPECT_FALSE(reply_text(Reply::of(json("bad \xFF utf-8")), text));
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(reply_text(Reply::reject("no"), text));
    EXPECT_EQ(text, "no");
}
