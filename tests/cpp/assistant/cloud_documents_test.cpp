// Documents the host reshapes: the model catalogue, the usage limits and the usage snapshot.
#include <gtest/gtest.h>

#include "assistant/limits.hpp"
#include "assistant/models.hpp"
#include "assistant/usage_feedback.hpp"

using namespace tovik::assistant;
using nlohmann::json;
using nlohmann::ordered_json;

// Bad fields are replaced one at a time and never cost the entry: four items go in and four come
// out, even though the last is not an object.
TEST(ModelCatalogue, ItemsBecomeEntriesWithDefaults) {
    const json out = model_catalogue(json::parse(R"([
        {"id":"only-id"},
        {"id":7,"name":8,"request_cost":2.5,"context_window":200000,"vision":true},
        {"id":"x","request_cost":-1,"thinking_levels":["low"],"default_thinking":"low","degraded":true},
        "not an object"])"));
    ASSERT_EQ(out.size(), 4u);
    // A missing name falls back to the id, and a missing cost counts as 1.
    EXPECT_EQ(out[0], json::parse(R"({"id":"only-id","name":"only-id","provider":"Tovik","cost":1,
        "context":0,"vision":false,"degraded":false,"thinking":[],"thinking_default":null})"));
    // A name that is present but not a text becomes empty; the fallback to the id is only for a
    // missing one.
    EXPECT_EQ(out[1]["name"], "");
    // Neither the fraction 2.5 here nor the -1 of the next item is taken as a cost; both become 1.
    EXPECT_EQ(out[1]["cost"], 1);
    EXPECT_EQ(out[1]["context"], 200000);
    EXPECT_EQ(out[2]["cost"], 1);
    EXPECT_EQ(out[2]["thinking"], json({"low"}));
    EXPECT_EQ(out[3]["id"], nullptr);
}

TEST(UsageLimits, WindowsAndModelCapsInTheGatewaysOrder) {
    // ordered_json keeps the keys as they arrived, so "h5" stays ahead of "d7". Plain json sorts
    // its keys and would swap the two rows checked below.
    const json l = usage_limits(ordered_json::parse(R"({
        "rate_5h_used":12,"rate_5h_limit":50,"rate_7d_limit":"300","window_reset_in_sec":[3600],
        "model_caps":[{"windows":{"h5":{"used":"3"},"d7":{"used":1,"limit":9,"resets_in_s":60}}},
                      {"name":"N","windows":[]}],
        "bonus_requests":{"n":2}})"));
    EXPECT_EQ(
        l["windows"][0],
        json::parse(R"({"name":"5-hour limit","used":12.0,"limit":50.0,"reset_in_s":3600.0})"));
    // The limit came as the text "300", which is not converted but counts as 0. The list of reset
    // times has one element, so the second window has none.
    EXPECT_EQ(l["windows"][1]["limit"], 0.0);
    EXPECT_EQ(l["windows"][1]["reset_in_s"], nullptr);
    // Both rows come from the first cap, one for each of its windows; the second cap has an empty
    // list there and adds nothing.
    ASSERT_EQ(l["models"].size(), 2u);
    // A cap without a name is labelled "model". Its figures pass through untouched, so the text
    // "3" stays a text, unlike the overall windows' numbers.
    EXPECT_EQ(l["models"][0]["name"], "model \xC2\xB7 h5");
    EXPECT_EQ(l["models"][0]["used"], "3");
    EXPECT_EQ(l["models"][1],
              json::parse(R"({"name":"model · d7","used":1,"limit":9,"reset_in_s":60})"));
    EXPECT_EQ(l["bonus"], json({{"n", 2}}));
    // A list instead of an object still gives a full reply with zeros and nulls.
    const json empty = usage_limits(ordered_json::parse("[]"));
    EXPECT_EQ(empty["ok"], true);
    EXPECT_EQ(empty["windows"][0]["limit"], 0.0);
    EXPECT_EQ(empty["bonus"], nullptr);
}

TEST(UsageSnapshot, BoundedAndWhitelisted) {
    ordered_json report = ordered_json::parse(R"({
        "counters":{"trades_opened":12.8,"Bad-Name":3,"zero":0,"neg":-2,"big":50000,"":1,
                    "abcdefghijklmnopqrstuvwxyzabcdefg":1,"abcdefghijklmnopqrstuvwxyzabcdef":1},
        "facts":{"bots":2000,"tabs":3.5,"cells":"7","theme":"aaaaaaaaaaaaaaaaa","style":"dark",
                 "sample":false,"live_connected":true,"surface":"web","onboarded":true,
                 "autonomy":{"suggest":900,"confirm":2}},
        "secret":"x"})");
    // Thirteen entries, of which the second is 17 characters long and gets dropped; the remaining
    // twelve close up, so "t2" lands at index 1.
    for (int i = 0; i < 13; ++i)
        report["interest"].push_back(i == 1 ? std::string(17, 'i') : "t" + std::to_string(i));
    report["errors"].push_back({{"at", "no msg"}});
    for (int i = 0; i < 14; ++i)
        report["errors"].push_back({{"msg", std::string(400, 'e')}, {"at", std::string(30, 'a')}});
    const json s = session_snapshot(report);
    // 12.8 is cut to 12 and 50000 is capped at 10000. Zero, negative and badly named counters go.
    // A name of 32 letters stays and one of 33 does not, while the empty name is kept.
    EXPECT_EQ(s["counters"], json::parse(R"({"trades_opened":12.0,"big":10000.0,"":1.0,
        "abcdefghijklmnopqrstuvwxyzabcdef":1.0})"));
    EXPECT_EQ(s["interest"].size(), 12u);
    EXPECT_EQ(s["interest"][1], "t2");
    ASSERT_EQ(s["errors"].size(), 9u);
    // Index 0 already has a full message, so the entry without "msg" was left out. Texts are cut
    // instead of refused: 400 characters to 300, and 30 to 24 for "at".
    EXPECT_EQ(s["errors"][0]["msg"].get<std::string>().size(), 300u);
    EXPECT_EQ(s["errors"][0]["at"].get<std::string>().size(), 24u);
    const json& f = s["facts"];
    // 2000 is capped at 1000, while the fraction 3.5 and the text "7" both count as 0.
    EXPECT_EQ(f["bots"], 1000);
    EXPECT_EQ(f["tabs"], 0);
    EXPECT_EQ(f["cells"], 0);
    // Seventeen characters are too many for a theme, and the value becomes null instead of being
    // shortened.
    EXPECT_EQ(f["theme"], nullptr);
    EXPECT_EQ(f["style"], "dark");
    // These three come back different from what was reported: sample was false, live_connected
    // true and surface "web".
    EXPECT_EQ(f["sample"], true);
    EXPECT_EQ(f["live_connected"], false);
    EXPECT_EQ(f["surface"], "app");
    // 900 is capped at 500, and the two levels the report left out are filled in with 0.
    EXPECT_EQ(f["autonomy"],
              json::parse(R"({"suggest":500,"confirm":2,"mandate":0,"full_auto":0})"));
    EXPECT_FALSE(s.contains("secret"));
    EXPECT_EQ(session_snapshot(ordered_json("junk"))["facts"]["bots"], 0);
    // The count of top-level keys catches a new one slipping into the snapshot unnoticed.
    EXPECT_EQ(s.size(), 5u);
}
