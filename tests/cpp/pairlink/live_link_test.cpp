/*
 * Checks the replies for messages that cannot go out while no live link is open, and which room
 * ids are refused. The order of the cases' errors shows the order of the checks: message type,
 * then size, then whether a link exists.
 */
#include "pairlink/live_link.hpp"

#include <gtest/gtest.h>

#include "assistant/gateway_relay.hpp"

using nlohmann::json;
using namespace tovik::pairlink;

TEST(LiveLink, RefusesWhatItCannotCarry) {
    const std::string room(22, 'a');
    // The JSON around the padding, {"type":"out","x":""}, takes 21 bytes, so this message is
    // exactly 140000 bytes. It passes the size check and fails only for want of a link; one byte
    // more is "too large".
    const json big_ok = {{"type", "out"}, {"x", std::string(140000 - 21, 'x')}};
    ASSERT_EQ(big_ok.dump().size(), 140000u);
    struct Case {
        json msg;
        const char* error;
    } cases[] = {
        {{{"type", "ping"}}, "unknown message"},
        {{{"iv", "x"}}, "unknown message"},
        {json("beat"), "unknown message"},
        {nullptr, "unknown message"},
        {{{"type", "out"}, {"x", std::string(140000 - 20, 'x')}}, "too large"},
        {big_ok, "no live link"},
        {{{"type", "beat"}}, "no live link"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send_to_live_link(room, c.msg), json({{"ok", false}, {"error", c.error}}))
            << c.msg.dump().substr(0, 40);
    }
    EXPECT_EQ(unlink_live_link(), json({{"ok", true}}));
    // The first two are one character short of and one beyond the 22 of `room`; the others have 22
    // but end in a character outside the base64url alphabet.
    for (const char* bad :
         {"aaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaa",
          "aaaaaaaaaaaaaaaaaaaaa=", "aaaaaaaaaaaaaaaaaaaaa+", "aaaaaaaaaaaaaaaaaaaaa/"}) {
        EXPECT_FALSE(tovik::assistant::check_room_id(bad)) << bad;
    }
}
