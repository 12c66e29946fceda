// Each refusal of the risk gate, with the sentence the user reads, and the order of the checks.
#include <functional>

#include <gtest/gtest.h>

#include "desk/paper_desk.hpp"
#include "desk_harness.hpp"
#include "transcript.hpp"

namespace {

using nlohmann::json;
using tovik::desk::Desk;

using tovik::test::kTen;
using tovik::test::reason_texts;

// The base constructor has already sent the symbols when this quote goes out. Only EURUSD gets a
// price, and the case "no quote yet" depends on GBPUSD having none.
struct GateHarness : tovik::test::DeskHarness {
    GateHarness() { quote("EURUSD", 1.1, 1.10012); }
    // A trade of `volume` lots opened and closed at a loss of `pips` pips.
    void losing_trade(double volume, double pips) {
        // The order must be approved, since its ticket is needed for the close; a setup has to
        // choose limits that let it through.
        json r = order({{"volume", volume}});
        // The buy opened at 1.10012 and closes at the bid, so the bid is set that many pips below
        // the entry and not below the old bid. For 5 pips it is 1.09962, a loss of 5.00 on 0.1
        // lots.
        quote("EURUSD", 1.10012 - pips / 10000, 1.10024 - pips / 10000);
        send({{"cmd", "close"}, {"ticket", r["ticket"]}});
        // Putting the first quote back lets the next trade, or the order under test, start from
        // the same prices.
        quote("EURUSD", 1.1, 1.10012);
    }
};

// One row of the table. The order holds only the fields that differ from the harness's default buy
// of 0.1 lots, and the reasons are the complete list expected, in order, so an extra refusal fails
// the case too.
struct GateCase {
    const char* name;
    std::function<void(GateHarness&)> setup;
    json order;
    std::vector<std::string> reasons;
};

// ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not the
// test that called it.
void limits(GateHarness& h, json fields) {
    fields["cmd"] = "limits";
    ASSERT_EQ(h.send(fields)["ok"], true);
}

TEST(Gate, RefusesEachBrokenRuleWithItsSentence) {
    const std::vector<GateCase> cases = {
        {"unknown market",
         nullptr,
         {{"symbol", "EURXXX"}},
         {"EURXXX is not a market on this desk."}},
        {"no quote yet",
         nullptr,
         {{"symbol", "GBPUSD"}},
         {"There is no price for GBPUSD yet: wait for the first quote."}},
        {"side", nullptr, {{"side", "long"}}, {"The order's side must be buy or sell."}},
        {"kind",
         nullptr,
         {{"kind", "iceberg"}},
         {"The order's kind must be market, limit or stop."}},
        {"pending without price",
         nullptr,
         {{"kind", "limit"}},
         {"A limit or stop order needs a price above 0."}},
        {"buy limit above the ask",
         nullptr,
         {{"kind", "limit"}, {"price", 1.1002}},
         {"A buy limit must be below the ask (1.10012)."}},
        {"sell stop above the bid",
         nullptr,
         {{"side", "sell"}, {"kind", "stop"}, {"price", 1.1001}},
         {"A sell stop must be at or below the bid (1.10000)."}},
        {"target on the wrong side",
         nullptr,
         {{"tp", 1.1}},
         {"A buy's target must be above its entry (1.10012)."}},
        {"other account",
         nullptr,
         {{"account", "mt5-123"}},
         {"This order is for another account; this desk trades the demo account."}},
        {"off the step",
         nullptr,
         {{"volume", 0.015}},
         {"Volume 0.015 is not on the 0.01 lot step of EURUSD."}},
        {"below the minimum",
         [](GateHarness& h) {
             // Sending the symbols again changes the first one's minimum. That 0.05 is refused for
             // this reason alone shows that the price already quoted is still there.
             json s = tovik::test::sample_symbols();
             s[0]["volume_min"] = 0.1;
             h.send({{"cmd", "symbols"}, {"symbols", s}});
         },
         {{"volume", 0.05}},
         {"Volume 0.05 is below the EURUSD minimum of 0.1 lots."}},
        {"above the maximum",
         nullptr,
         {{"volume", 150}},
         {"Volume 150 is above the EURUSD maximum of 100 lots."}},
        {"max lots",
         [](GateHarness& h) {
             limits(h, {{"lots", 1}});
         },
         {{"volume", 2}},
         {"Volume 2 lots is over your 1 lot limit per order."}},
        {"stop required",
         [](GateHarness& h) {
             limits(h, {{"sl", true}});
         },
         json::object(),
         {"Your rules require a stop loss on every order."}},
        {"stop inside the spread",
         nullptr,
         {{"sl", 1.10005}},
         {"A buy's stop must be below 1.10000 (outside the spread)."}},
        {"sell stop inside the spread",
         nullptr,
         {{"side", "sell"}, {"sl", 1.1001}},
         {"A sell's stop must be above 1.10012 (outside the spread)."}},
        {"risk per trade",
         [](GateHarness& h) {
             // From the ask of 1.10012 to the stop at 1.09812 is 0.002, which on 1 lot is 200.00,
             // or 2% of 10000.
             limits(h, {{"risk", 1}});
         },
         {{"volume", 1}, {"sl", 1.09812}},
         {"Risk 200.00 (2.00% of equity) is over your 1% limit per trade."}},
        {"daily loss",
         [](GateHarness& h) {
             // The loss is still open when the next order is judged: bought at 1.10012 with the
             // bid at 1.097, 1 lot is 312.00 down, against 3% of 10000. Open losses therefore
             // count towards the day.
             limits(h, {{"daily", 3}});
             h.order({{"volume", 1}});
             h.quote("EURUSD", 1.097, 1.09712);
         },
         json::object(),
         {"Today's loss of 312.00 has reached your daily limit of 300.00 (3%)."}},
        {"prop-firm daily loss",
         [](GateHarness& h) {
             // No daily figure is sent, so the 5% comes from the pack itself. The loss is (1.10012
             // - 1.095) x 100000 = 512.00.
             limits(h, {{"pack", "ftmo"}});
             h.order({{"volume", 1}});
             h.quote("EURUSD", 1.095, 1.09512);
         },
         json::object(),
         {"Today's loss of 512.00 has reached your daily limit of 500.00 (5%, FTMO rules)."}},
        {"drawdown",
         [](GateHarness& h) {
             // This one is measured from the starting balance: (1.10012 - 1.0979) x 100000 =
             // 222.00, against 2% of 10000.
             limits(h, {{"dd", 2}});
             h.order({{"volume", 1}});
             h.quote("EURUSD", 1.0979, 1.09802);
         },
         json::object(),
         {"The loss from the start, 222.00, has reached your drawdown limit of 200.00 (2%)."}},
        {"open positions and orders",
         [](GateHarness& h) {
             // One filled order and one limit order far below the market make 2, since both kinds
             // count against the same limit.
             limits(h, {{"pos", 2}});
             h.order(json::object());
             h.order({{"kind", "limit"}, {"price", 1.095}});
         },
         json::object(),
         {"You have 2 open positions and pending orders; your limit is 2."}},
        {"news blackout",
         [](GateHarness& h) {
             // Calendar times are in seconds while quotes are in milliseconds, hence the division.
             // The event is at 10:10 and the pause runs 15 minutes to either side, so 10:00 falls
             // inside it.
             limits(h, {{"news", 15}});
             h.send({{"cmd", "calendar"},
                     {"events", {{{"name", "US CPI"}, {"time", kTen / 1000 + 600}}}}});
         },
         json::object(),
         {"News pause: no new trades from 09:55 to 10:25 UTC around US CPI."}},
        {"pause after a loss",
         [](GateHarness& h) {
             limits(h, {{"cool", 30}});
             h.losing_trade(0.1, 5);
         },
         json::object(),
         {"Pause after a loss: no new trades until 10:30 UTC."}},
        {"losses in a row",
         [](GateHarness& h) {
             // The second losing trade can still open because the streak stands at 1 by then; only
             // after it does the count reach the limit.
             limits(h, {{"streak", 2}});
             h.losing_trade(0.1, 5);
             h.losing_trade(0.1, 5);
         },
         json::object(),
         {"Losses in a row: 2 today, your limit is 2; no new trades until tomorrow."}},
        {"trades a day",
         [](GateHarness& h) {
             limits(h, {{"trades", 1}});
             h.order(json::object());
         },
         json::object(),
         {"Trades a day: you made 1 today, your limit is 1."}},
        {"no-trade window",
         [](GateHarness& h) {
             // Windows are given in minutes of the UTC day: 595 is 9 x 60 + 55, or 09:55, and 610
             // is 10:10.
             limits(h, {{"windows", {{595, 610}}}});
         },
         json::object(),
         {"No new trades between 09:55 and 10:10 UTC: it is one of your no-trade times."}},
        {"window across midnight",
         [](GateHarness& h) {
             // A start later than its end means the window runs over midnight: 1380 is 23:00 and
             // 605 is 10:05, so minute 600, the time of the quote, is inside.
             limits(h, {{"windows", {{1380, 605}}}});
         },
         json::object(),
         {"No new trades between 23:00 and 10:05 UTC: it is one of your no-trade times."}},
        {"several rules, in the gate's order",
         [](GateHarness& h) {
             // The limits are set before the stop, and the order then breaks three rules at once.
             // The gate has to collect all the reasons and not end at the first.
             limits(h, {{"lots", 1}, {"sl", true}});
             h.send({{"cmd", "stop_all"}, {"by", "human"}});
         },
         {{"volume", 2}, {"requester", "worker:ab_x1"}},
         {"Stop all is on: resume first", "Volume 2 lots is over your 1 lot limit per order.",
          "Your rules require a stop loss on every order."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own desk, so limits, losses and the stop of one case cannot reach the
        // next.
        GateHarness h;
        // A null setup becomes an empty std::function, and calling that would throw.
        if (c.setup) c.setup(h);
        json reply = h.order(c.order);
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["decision"], "rejected");
        EXPECT_EQ(reason_texts(reply), c.reasons);
        // Every decision is in the log, newest first, with its requester.
        const auto& log = h.desk.log.front();
        EXPECT_EQ(log.result, "rejected");
        EXPECT_EQ(log.reasons, c.reasons);
        // An order that names no requester is logged as "human"; the last case names one, so both
        // ways are covered.
        EXPECT_EQ(log.requester, c.order.value("requester", "human"));
    }
}

TEST(Gate, PassesAnOrderWithinEveryRule) {
    GateHarness h;
    // Every rule is switched on, with values this order stays inside. The window of 420 to 435 is
    // 07:00 to 07:15, well before the quote at 10:00.
    limits(h, {{"risk", 1},
               {"lots", 1},
               {"pos", 3},
               {"daily", 3},
               {"dd", 10},
               {"news", 15},
               {"sl", true},
               {"cool", 30},
               {"streak", 3},
               {"trades", 5},
               {"windows", {{420, 435}}}});
    // The event is at 11:00, so its pause of 15 minutes begins at 10:45 and the order is clear of
    // it.
    h.send({{"cmd", "calendar"}, {"events", {{{"name", "US CPI"}, {"time", kTen / 1000 + 3600}}}}});
    // The risk is 0.001 x 100000 x 0.5 = 50.00, half of the 1% allowed.
    json reply = h.order({{"volume", 0.5}, {"sl", 1.09912}});
    EXPECT_EQ(reply["decision"], "approved") << reply.dump();
    EXPECT_EQ(h.desk.log.front().result, "approved");
    EXPECT_EQ(h.desk.log.front().action, "buy 0.50 EURUSD at market, stop 1.09912");
}

TEST(Gate, ChecksChangesButNeverACloseOrAStopThatOnlyTightens) {
    GateHarness h;
    // Both orders go in before the limits are set, so the checks below concern changes only. The
    // position's first stop is 0.001 from its entry, which is 100.00 at risk on 1 lot.
    json pos = h.order({{"volume", 1}, {"sl", 1.09912}});
    json pending = h.order({{"kind", "limit"}, {"price", 1.095}, {"sl", 1.094}});
    limits(h, {{"risk", 1}, {"sl", true}});
    // An accepted change gives an empty list, but so would a reply that had no reasons at all.
    // That is why the accepted changes below are also checked on the account itself.
    auto modify = [&](json fields) {
        fields["cmd"] = "modify";
        return reason_texts(h.send(fields));
    };
    using V = std::vector<std::string>;
    // The comparison is with the bid and not with the entry: 1.1001 is below the entry of 1.10012
    // but above the bid, so the stop would be hit at once.
    EXPECT_EQ(modify({{"ticket", pos["ticket"]}, {"sl", 1.1001}}),
              V{"A buy's stop must be below the bid now (1.10000)."});
    EXPECT_EQ(modify({{"ticket", pos["ticket"]}, {"tp", 1.0999}}),
              V{"A buy's target must be above the bid now (1.10000)."});
    EXPECT_EQ(modify({{"ticket", pos["ticket"]}, {"sl", nullptr}}),
              V{"Your rules require a stop: it can be moved but not removed."});
    // Risk after a change is measured from the entry: (1.10012 - 1.097) x 100000 = 312.00.
    EXPECT_EQ(modify({{"ticket", pos["ticket"]}, {"sl", 1.097}}),
              V{"Risk 312.00 (3.12% of equity) is over your 1% limit per trade."});
    EXPECT_EQ(modify({{"ticket", pos["ticket"]}, {"price", 1.2}}),
              V{"A position's entry cannot be moved; close it or change its stop."});
    EXPECT_EQ(modify({{"ticket", pending["ticket"]}, {"price", 1.1005}}),
              V{"A buy limit must be below the ask (1.10012)."});
    EXPECT_EQ(modify({{"ticket", 99}, {"sl", 1.09}}),
              V{"There is no open position or pending order #99."});
    EXPECT_EQ(modify({{"ticket", pos["ticket"]}, {"sl", "1.09"}}),
              V{"The stop must be a price above 0, or null."});
    // A risk limit lowered after the fact still lets the stop come closer.
    limits(h, {{"risk", 0.5}});
    // At 1.09932 the position still risks 80.00, which is over the new 0.5%. It passes because it
    // is closer than the old stop at 1.09912.
    EXPECT_EQ(modify({{"ticket", pos["ticket"]}, {"sl", 1.09932}}), V{});
    EXPECT_DOUBLE_EQ(*h.desk.account.positions.front().sl, 1.09932);
    // The initial risk must not follow the stop: 1.10012 - 1.09912 stays 0.001, so R keeps its
    // first meaning when the stop is moved.
    EXPECT_DOUBLE_EQ(*h.desk.account.positions.front().risk0, 0.001);  // the first stop's
    // A pending order, unlike a position, may have its price moved. The new pair risks 0.0005 x
    // 100000 x 0.1 = 5.00.
    EXPECT_EQ(modify({{"ticket", pending["ticket"]}, {"price", 1.096}, {"sl", 1.0955}}), V{});
    EXPECT_DOUBLE_EQ(h.desk.account.orders.front().price, 1.096);
    // Stop all blocks new orders, not closes.
    h.send({{"cmd", "stop_all"}});
    EXPECT_EQ(h.desk.account.positions.size(), 0u);
    EXPECT_TRUE(h.desk.kill);
}

TEST(Gate, AStopFirstSetLaterBecomesTheTradesR) {
    GateHarness h;
    json pos = h.order(json::object());
    // Without a stop there is no distance to measure, so the optional stays empty; it is not 0.
    EXPECT_FALSE(h.desk.account.positions.front().risk0);
    h.send({{"cmd", "modify"}, {"ticket", pos["ticket"]}, {"sl", 1.09962}});
    // The first stop to arrive sets it, measured from the entry: 1.10012 - 1.09962 = 0.0005.
    EXPECT_DOUBLE_EQ(*h.desk.account.positions.front().risk0, 0.0005);
}

TEST(Gate, LimitsMergeAndRefuseValuesThatDoNotRead) {
    GateHarness h;
    limits(h, {{"risk", 1}, {"cool", 5}, {"windows", {{60, 90}}}});
    // A later push without some rules keeps them (the gauge sends only a few fields).
    limits(h, {{"risk", 2}});
    EXPECT_DOUBLE_EQ(h.desk.limits.risk, 2);
    EXPECT_DOUBLE_EQ(h.desk.limits.cool, 5);
    EXPECT_EQ(h.desk.limits.windows.size(), 1u);
    // The wrong values cover a negative number, text where a number belongs, a number where a
    // boolean belongs, an unknown pack, a minute beyond the 1440 of a day, and windows given as
    // text.
    for (json bad :
         {json{{"risk", -1}}, json{{"risk", "1"}}, json{{"sl", 1}}, json{{"pack", "other"}},
          json{{"windows", {{60, 2000}}}}, json{{"windows", "07:00-07:15"}}}) {
        bad["cmd"] = "limits";
        json reply = h.send(bad);
        EXPECT_EQ(reply["ok"], false) << bad.dump();
        EXPECT_TRUE(reply["error"].is_string());
    }
    // After all the refused pushes the earlier value still stands.
    EXPECT_DOUBLE_EQ(h.desk.limits.risk, 2);
    // A window whose start equals its end is dropped; the rules-off record reads.
    limits(h, {{"risk", 100},
               {"lots", 1000},
               {"daily", 100},
               {"dd", 0},
               {"pos", 500},
               {"sl", false},
               {"news", 0},
               {"cool", 0},
               {"streak", 0},
               {"trades", 0},
               {"windows", {{420, 420}}},
               {"pack", ""}});
    EXPECT_TRUE(h.desk.limits.windows.empty());
}

}  // namespace
