// Triggers fire once on the quote that meets them, send their order through the gate at the
// arming sender's level, and go when fired, disarmed or expired.
#include <gtest/gtest.h>

#include "desk_harness.hpp"

namespace {

using nlohmann::json;
using tovik::test::kTen;

// Adds a clock and an event log to the desk harness. Time moves only through mid or by setting t
// directly, so expiry can be tested without waiting.
struct TriggerHarness : tovik::test::DeskHarness {
    std::int64_t t = kTen;
    std::vector<json> events;
    // A quote a second later; keeps the "trigger" events it gave.
    void mid(double m, double spread_points = 12) {
        t += 1000;
        // Splits the spread evenly around the mid: 12 points give a half of 0.00006, so a mid of
        // 1.1 is quoted as 1.09994 and 1.10006.
        double half = spread_points * 0.00001 / 2;
        for (auto& e : quote("EURUSD", m - half, m + half, t))
            if (e.value("ev", "") == "trigger") events.push_back(e);
    }
    // Fills in the command and, unless the test names one, the symbol, then returns the desk's
    // reply. Fields left out, such as requester, stay out, so the desk's defaults are what gets
    // tested.
    json arm(json fields) {
        fields["cmd"] = "arm";
        if (!fields.contains("symbol")) fields["symbol"] = "EURUSD";
        return send(fields);
    }
};

TEST(Triggers, FireOnceWhenTheQuotePathMeetsThem) {
    struct Case {
        const char* name;
        const char* when;
        double level;
        std::vector<double> mids;  // after the arming quote at 1.1000
        int fired_at;              // index into mids, or -1
    };
    // The two cases at 1.0990 "above" show that the path matters and not just the price. Armed at
    // 1.1000, the trigger ignores 1.0995 and 1.1000 although both are over the level. After a dip
    // to 1.0985 the quote at 1.0992 comes from below and fires it.
    const std::vector<Case> cases = {
        {"above: crossed up", "above", 1.1010, {1.1005, 1.1010, 1.1020}, 1},
        {"above: armed above, never from below", "above", 1.0990, {1.0995, 1.1000}, -1},
        {"above: from below after dipping", "above", 1.0990, {1.0985, 1.0992}, 1},
        {"below: crossed down", "below", 1.0990, {1.0995, 1.0980}, 1},
        {"below: stays above", "below", 1.0990, {1.0995, 1.0991}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own desk and clock, so a trigger left armed by one cannot fire in the
        // next.
        TriggerHarness h;
        // This quote precedes the arming, so the desk already has a price on a known side of the
        // level.
        h.mid(1.1000);
        json armed = h.arm({{"when", c.when}, {"level", c.level}, {"wake", true}, {"note", "n"}});
        ASSERT_EQ(armed["ok"], true);
        for (std::size_t i = 0; i < c.mids.size(); ++i) {
            h.mid(c.mids[i]);
            // The count is checked after every mid, which also proves the trigger fires once: with
            // fired_at 1 the counts are 0, 1, 1. The second condition is needed because an index
            // of -1 would otherwise count as fired from the start.
            EXPECT_EQ(h.events.size(),
                      static_cast<int>(i) >= c.fired_at && c.fired_at >= 0 ? 1u : 0u)
                << "after mid " << i;
        }
        if (c.fired_at >= 0) {
            EXPECT_EQ(h.events[0]["trigger"], armed["trigger"]);
            EXPECT_EQ(h.events[0]["wake"], true);
            // This trigger carries no order, only a wake and a note, so there is no gate decision
            // to report.
            EXPECT_TRUE(h.events[0]["decision"].is_null());
            EXPECT_TRUE(h.last_state["triggers"].empty());
        } else {
            // A trigger that was not met must remain armed.
            EXPECT_EQ(h.last_state["triggers"].size(), 1u);
        }
    }
    // spread_below fires on the first quote whose spread in points is under the level.
    TriggerHarness h;
    // The spread starts over the level and narrows. At exactly 10 points nothing fires, which pins
    // the comparison as strictly below; 9 points fires.
    h.mid(1.1, 20);
    h.arm({{"when", "spread_below"}, {"level", 10}});
    h.mid(1.1, 12);
    h.mid(1.1, 10);
    EXPECT_TRUE(h.events.empty());
    h.mid(1.1, 9);
    EXPECT_EQ(h.events.size(), 1u);
}

TEST(Triggers, TheirOrderPassesTheGateAtTheArmingSendersLevel) {
    TriggerHarness h;
    h.mid(1.1000);
    // The order names GBPUSD on purpose, while arm supplies EURUSD for the trigger. GBPUSD is
    // never quoted in this test.
    json order = {{"side", "buy"}, {"volume", 0.1}, {"sl", 1.0980}, {"symbol", "GBPUSD"}};
    // The two triggers differ only in their requester, so the different decisions below can only
    // come from who armed them.
    h.arm({{"when", "above"}, {"level", 1.1005}, {"order", order}, {"requester", "worker:ab_r1"}});
    h.arm({{"when", "above"}, {"level", 1.1005}, {"order", order}});
    // Both sides of this quote, 1.10094 and 1.10106, are over 1.1005, so one quote fires both
    // triggers. The checks below rely on events coming in arming order.
    h.mid(1.1010);
    ASSERT_EQ(h.events.size(), 2u);
    EXPECT_EQ(h.events[0]["requester"], "worker:ab_r1");
    // The worker's order waits as a proposal with a number, while the one armed without a
    // requester counts as human and opens a position at once.
    EXPECT_EQ(h.events[0]["decision"], "proposal");
    EXPECT_TRUE(h.events[0]["proposal"].is_number_integer());
    EXPECT_EQ(h.events[1]["requester"], "human");
    EXPECT_EQ(h.events[1]["decision"], "approved");
    EXPECT_EQ(h.events[1]["side"], "buy");
    // Its symbol is the trigger's whatever the order said.
    EXPECT_EQ(h.last_state["positions"][0]["symbol"], "EURUSD");
    EXPECT_EQ(h.last_state["proposals"][0]["symbol"], "EURUSD");
}

TEST(Triggers, GoWhenDisarmedOrExpired) {
    TriggerHarness h;
    h.mid(1.1000);
    // A lifetime of 0 is refused and must leave nothing armed; the count of two triggers below
    // confirms that.
    EXPECT_EQ(h.arm({{"when", "above"}, {"level", 1.2}, {"minutes", 0}})["error"],
              "A trigger lives 1 to 1440 minutes.");
    json a = h.arm({{"when", "above"}, {"level", 1.2}, {"minutes", 1}, {"note", "x"}});
    json b = h.arm({{"when", "below"}, {"level", 1.0}, {"requester", "worker:ab_o"}});
    ASSERT_EQ(h.last_state["triggers"].size(), 2u);
    // The lifetime runs from the last quote's time: the first mid put the clock at kTen + 1000,
    // and one minute adds 60000.
    EXPECT_EQ(h.last_state["triggers"][0]["expires_ms"], kTen + 1000 + 60000);
    EXPECT_EQ(h.last_state["triggers"][0]["expires_utc"], "2026-01-01 10:01");
    // A worker disarms only its own.
    EXPECT_EQ(
        h.send({{"cmd", "disarm"}, {"trigger", a["trigger"]}, {"requester", "worker:ab_o"}})["ok"],
        false);
    EXPECT_EQ(
        h.send({{"cmd", "disarm"}, {"trigger", b["trigger"]}, {"requester", "worker:ab_o"}})["ok"],
        true);
    // The trigger is already gone, so even a sender without a worker's name gets an error instead
    // of a silent success.
    EXPECT_EQ(h.send({{"cmd", "disarm"}, {"trigger", b["trigger"]}})["error"],
              "There is no armed trigger 2.");
    // mid adds another second, so the quote comes at kTen + 62000, one second after the expiry at
    // kTen + 61000. The other trigger is already disarmed, so an empty list means this one
    // expired, and it must do so without an event.
    h.t += 60000;
    h.mid(1.1);
    EXPECT_TRUE(h.last_state["triggers"].empty());
    EXPECT_TRUE(h.events.empty());
}

// A trigger's order is an order's fields, each of its type: anything else is refused with a
// sentence, and what is kept is only those fields.
TEST(Triggers, TheirOrderTakesOnlyAnOrdersFields) {
    TriggerHarness h;
    h.mid(1.1000);
    // Forty nested objects go past the limit of 32 levels that the expected error names.
    json deep = json::array();
    for (int i = 0; i < 40; ++i)
        deep = json{{"a", deep}};
    // This order is valid by itself, so each refusal below comes from the one change made to it.
    const json base = {{"side", "buy"}, {"volume", 0.1}};
    struct Case {
        const char* name;
        json change;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"a field an order lacks", {{"extra", 1}}, "a field an order does not have: extra"},
        {"a nested comment", {{"comment", deep}}, "The command nests deeper than 32 levels."},
        {"a comment not text", {{"comment", {{"a", 1}}}}, "comment must be text"},
        {"a long comment", {{"comment", std::string(5000, 'x')}}, "longer than 4096 bytes"},
        {"no side", {{"side", nullptr}}, "needs a side (buy or sell)"},
        {"a price as text", {{"price", "1.1"}}, "price must be a price above 0"},
        {"a limit without price", {{"kind", "limit"}}, "needs a price above 0"},
        {"an unknown kind", {{"kind", "trailing"}}, "kind must be market, limit or stop"},
        {"a stop below 0", {{"sl", -1}}, "The stop must be a price above 0."},
        {"a market order expiring", {{"expires_ms", kTen + 60000}}, "Only a pending order"},
        {"an account not text", {{"account", 7}}, "account must be text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json order = base;
        // update adds or overwrites top-level fields. The "no side" case therefore sends a null
        // side rather than leaving the field out.
        order.update(c.change);
        json r = h.arm({{"when", "above"}, {"level", 1.2}, {"order", order}});
        EXPECT_EQ(r["ok"], false);
        // Only part of the sentence is compared, so wording around it may change while the field
        // and the reason stay pinned.
        EXPECT_NE(r.value("error", "").find(c.error), std::string::npos) << r;
    }
    // The cases share one desk, so this single check proves that no refused order left a trigger
    // behind.
    EXPECT_TRUE(h.last_state["triggers"].empty());
    json kept = h.arm({{"when", "above"},
                       {"level", 1.2},
                       {"order",
                        {{"cmd", "order"},
                         {"side", "sell"},
                         {"kind", "limit"},
                         {"volume", 0.2},
                         {"price", 1.21},
                         {"sl", nullptr},
                         {"comment", " plan A" + std::string(80, 'z')}}}});
    ASSERT_EQ(kept["ok"], true) << kept;
    // Whole equality catches stray fields as well as wrong values. cmd is gone, the trigger's
    // symbol has been added and the null stop is kept. The comment loses its leading space and is
    // cut to 64 characters: 6 of "plan A" and 58 of the 80 z's.
    EXPECT_EQ(h.last_state["triggers"][0]["order"],
              (json{{"symbol", "EURUSD"},
                    {"side", "sell"},
                    {"kind", "limit"},
                    {"volume", 0.2},
                    {"price", 1.21},
                    {"sl", nullptr},
                    {"comment", "plan A" + std::string(58, 'z')}}));
}

}  // namespace
