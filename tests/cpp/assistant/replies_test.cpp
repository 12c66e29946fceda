// The page's replies from call results, and the relay's table of request kinds.
#include <gtest/gtest.h>

#include "assistant/ai_request.hpp"
#include "assistant/gateway_relay.hpp"

using namespace tovik::assistant;
using nlohmann::json;

// Failures prefer the server's own message, trimmed and taken from "error" or the top-level
// "message". A blank one, such as two spaces, falls back to a fixed sentence for the status.
// Status 200 with no choices is still a failure, while content of the wrong type is a success with
// empty text.
TEST(AiReply, CallResultsToReplies) {
    const json wire = {{"end", "stop"}};
    struct Case {
        int status;
        json reply;
        const char* error;  // nullptr: success
    } cases[] = {
        {401, {{"error", {{"message", "  Revoked. "}}}}, "Revoked."},
        {401, {{"error", "  "}}, "Your Tovik sign-in is no longer valid. Sign in again."},
        {402, nullptr, "Out of Tovik credits for this model."},
        {500, {{"wire", wire}}, "The Tovik Gateway had a problem (HTTP 500). Try again later."},
        {503, {{"message", "Busy."}}, "Busy."},
        {1, {{"error", {{"message", "dropped"}}}}, "dropped"},
        {1, json::object(),
         "Could not reach the Tovik Gateway. Check your internet connection and try again."},
        {200,
         {{"choices", json::array()}},
         "The Tovik Gateway had a problem (HTTP 200). Try again later."},
        {200, {{"choices", {{{"message", {{"content", 5}}}}}}}, nullptr},
    };
    for (const auto& c : cases) {
        // "m0" is the model that was asked for; none of these replies names one, so it must come
        // back in all of them.
        const json r = finish_ai_reply(c.status, c.reply, "m0", 12);
        if (c.error) {
            EXPECT_EQ(r["ok"], false);
            // The status is passed on unchanged, including the 1 that stands for a gateway that
            // could not be reached.
            EXPECT_EQ(r["status"], c.status);
            EXPECT_EQ(r["error"], c.error) << c.reply;
            EXPECT_EQ(r["model"], "m0");
        } else {
            // The whole object is compared, so an extra key such as "cut_off" or "tool_calls" in a
            // plain success would fail here.
            EXPECT_EQ(r, json({{"ok", true},
                               {"model", "m0"},
                               {"ms", 12},
                               {"usage", nullptr},
                               {"text", ""},
                               {"wire", nullptr}}));
        }
    }
    // Status 0 means the call was stopped. This reply has its own shape, with "stopped" and
    // neither a status nor a time.
    EXPECT_EQ(finish_ai_reply(0, nullptr, "m0", 3),
              json({{"ok", false}, {"stopped", true}, {"model", "m0"}, {"error", "Stopped."}}));
    const json full = finish_ai_reply(
        200,
        {{"model", "m9"},
         {"usage", {{"t", 1}}},
         {"wire", {{"end", "length"}}},
         {"choices", {{{"message", {{"content", "hi"}, {"tool_calls", json::array()}}}}}}},
        "m0", 5);
    // A model named in the reply wins over the one that was asked for.
    EXPECT_EQ(full["model"], "m9");
    // The wire's end "length" is reported as "cut_off", so the page can tell that the text is
    // incomplete.
    EXPECT_EQ(full["cut_off"], "length");
    // An empty list of tool calls is left out altogether, not passed on as an empty list.
    EXPECT_FALSE(full.contains("tool_calls"));
}

TEST(GatewayRelay, KindsToRequestsAndRefusals) {
    // Room ids have 22 characters, so room + "x" in the table is one too long.
    const std::string room(22, 'R');
    // The rows show three ways to treat bad input. Values are trimmed to their limits: a url of
    // 3000 characters is cut to 2000, and "after" of -5 becomes 0. Bad feed ids such as "ab",
    // "Abc" or one of 33 letters are refused. Optional fields become null, as the feed "-abc" does
    // in follow_request.
    struct Case {
        json body;
        const char* method;  // nullptr: answered at once with `error`
        std::string path_or_error;
        // Null means that the row does not check the body. Fields missing from a request get
        // defaults in what is sent, so a pause without "paused" sends true and a decision without
        // "approve" sends false.
        json sent;
    } cases[] = {
        {{{"what", "news"}}, "GET", "/api/markets/news", nullptr},
        {{{"what", "fetch"}, {"url", std::string(3000, 'u')}},
         "POST",
         "/api/tools/fetch",
         {{"url", std::string(2000, 'u')}}},
        {{{"what", "feed_events"}, {"feed", "abc"}, {"after", -5}},
         "GET",
         "/api/markets/feeds/abc/events?after=0",
         nullptr},
        {{{"what", "feed_events"}, {"feed", "ab"}}, nullptr, "unknown feed", nullptr},
        {{{"what", "feed_publish"}, {"feed", "Abc"}}, nullptr, "unknown feed", nullptr},
        {{{"what", "feed_publish"}, {"feed", std::string(33, 'a')}},
         nullptr,
         "unknown feed",
         nullptr},
        {{{"what", "feed_reset"}, {"feed", "dev-x"}},
         "POST",
         "/api/markets/feeds/reset",
         {{"feed", "dev-x"}}},
        {{{"what", "feed_reset"}, {"feed", "prod"}},
         nullptr,
         "only dev- feeds can be reset",
         nullptr},
        {{{"what", "feed_pause"}, {"feed", "abc"}},
         "POST",
         "/api/markets/feeds/pause",
         {{"feed", "abc"}, {"paused", true}}},
        {{{"what", "follow_reviews"}}, nullptr, "unknown account", nullptr},
        {{{"what", "follow_decide"}, {"id", 4}},
         "POST",
         "/api/markets/follow/decide",
         {{"id", 4}, {"approve", false}, {"message", nullptr}}},
        {{{"what", "follow_request"}, {"feed", "-abc"}},
         "POST",
         "/api/markets/follow/request",
         {{"feed", nullptr}, {"nick", nullptr}, {"note", nullptr}}},
        {{{"what", "pair_cmds"}, {"room", room}, {"after", 3}},
         "GET",
         "/api/markets/pair/" + room + "/cmds?after=3",
         nullptr},
        {{{"what", "pair_open"}, {"room", room + "x"}}, nullptr, "unknown pairing", nullptr},
        {{{"what", "pair_state"}, {"room", room}, {"iv", "i"}},
         "POST",
         "/api/markets/pair/" + room + "/state",
         {{"iv", "i"}, {"c", nullptr}}},
        {{{"what", "News"}}, nullptr, "unknown gateway request", nullptr},
        {json(), nullptr, "unknown gateway request", nullptr},
    };
    for (const auto& c : cases) {
        const RelayRequest r = relay_request(c.body);
        // A refusal is already a finished answer and nothing goes to the gateway; otherwise the
        // answer must be unset and the request filled in.
        if (c.method == nullptr) {
            // ASSERT is needed here, since the next line dereferences the answer.
            ASSERT_TRUE(r.answer) << c.body;
            EXPECT_EQ((*r.answer)["error"], c.path_or_error) << c.body;
        } else {
            ASSERT_FALSE(r.answer) << c.body;
            EXPECT_EQ(r.method, c.method);
            EXPECT_EQ(r.path, c.path_or_error);
            // The body is dereferenced only where the row expects one, because the GET rows have
            // nothing to compare.
            if (!c.sent.is_null()) {
                EXPECT_EQ(*r.body, c.sent) << c.body;
            }
        }
    }
    // Both ids have 22 characters, so the second is refused for its "+" and not for its length.
    EXPECT_TRUE(check_room_id("abcdefghijklmnopqrst-_"));
    EXPECT_FALSE(check_room_id("abcdefghijklmnopqrst-+"));
}
