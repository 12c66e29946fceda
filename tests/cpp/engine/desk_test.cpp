// The paper desk in process: the saved account's round trip, reset, the day's roll-over, expiry,
// reverse, and the account's volume and sample-bar helpers.
#include <gtest/gtest.h>

#include "desk/paper_desk.hpp"
#include "desk/state.hpp"
#include "desk_harness.hpp"
#include "sample_bars.hpp"
#include "transcript.hpp"

namespace {

using nlohmann::json;
using tovik::desk::Desk;

using Harness = tovik::test::DeskHarness;
using tovik::test::kTen;

// A desk with a bit of everything a saved account holds.
void trade_a_while(Harness& h) {
    // Quotes come first because the gate refuses an order on a market that has no price yet.
    // Tickets, fills and the expiry below all build on these two prices and on 10:00 as the desk's
    // time.
    h.quote("EURUSD", 1.1, 1.10012, kTen);
    h.quote("XAUUSD", 2000, 2000.3, kTen);
    // The buy fills at the ask, 1.10012, so its stop at 1.099 is 0.00112 away. The target of 1.103
    // stays out of reach of the quotes in this function, which keeps part of the position open for
    // the save.
    json a = h.send({{"cmd", "order"},
                     {"symbol", "EURUSD"},
                     {"side", "buy"},
                     {"volume", 0.3},
                     {"sl", 1.099},
                     {"tp", 1.103},
                     {"comment", "ticket"}});
    // One R is the 0.00112 between entry and stop, so break-even is due at 1.10124. The scale-out
    // takes half of 0.3 lots at 1.1015.
    h.send({{"cmd", "manage"},
            {"ticket", a["ticket"]},
            {"be_at_r", 1},
            {"trail", 0.001},
            {"scale", {{{"price", 1.1015}, {"fraction", 0.5}}}}});
    // The gold sell is never closed here, so the saved account holds a second position in another
    // symbol.
    h.send({{"cmd", "order"}, {"symbol", "XAUUSD"}, {"side", "sell"}, {"volume", 0.05}});
    // A sell limit at 1.102 stays pending because the highest bid below is 1.1016. Its expiry an
    // hour on also gives the saved order a time to carry.
    h.send({{"cmd", "order"},
            {"symbol", "EURUSD"},
            {"side", "sell"},
            {"kind", "limit"},
            {"price", 1.102},
            {"volume", 0.1},
            {"expires_ms", kTen + 3600000}});
    h.send({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 1000}});  // refused
    // The bid of 1.1016 passes both 1.10124 and 1.1015 in one quote, but not the limit at 1.102.
    h.quote("EURUSD", 1.1016, 1.10172, kTen + 60000);  // scale-out and break-even
    // This partial close leaves 0.10 of the 0.15 lots that remain after the scale-out, and adds a
    // second deal to the history.
    h.send({{"cmd", "close"}, {"ticket", a["ticket"]}, {"volume", 0.05}});
}

// The round trip is checked twice: first the two accounts are compared as saved, then both desks
// are driven with the same commands, which would show up anything the saved form fails to carry.
TEST(Desk, RestoreTakesBackTheSavedAccount) {
    Harness a;
    trade_a_while(a);
    json saved = tovik::desk::saved_account(a.desk);
    ASSERT_TRUE(saved.is_object());
    // The counts follow from trade_a_while: the EURUSD remainder and the gold sell are the
    // positions, the sell limit is the order, and the scale-out and the partial close are the
    // deals. Changing that function means changing these numbers.
    EXPECT_EQ(saved["positions"].size(), 2u);
    EXPECT_EQ(saved["orders"].size(), 1u);
    EXPECT_EQ(saved["history"].size(), 2u);

    // As the host does: through a file's text, into a fresh desk.
    Harness b;
    // Going through text matters because prices and volumes must survive being written as decimal
    // digits and read back to the very same doubles.
    json parsed = json::parse(saved.dump());
    auto out = b.lines({{"cmd", "restore"}, {"state", parsed}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["ok"], true);
    EXPECT_EQ(out[0]["restored"], true);
    EXPECT_EQ(out[1]["ev"], "state");
    EXPECT_EQ(tovik::desk::saved_account(b.desk), tovik::desk::saved_account(a.desk));

    // Both go on the same way, ticket numbers included.
    for (Harness* h : {&a, &b})
        h->quote("XAUUSD", 2000, 2000.3, kTen + 120000);
    // A bid of 1.1031 is past both the buy's target of 1.103 and the sell limit at 1.102, so a
    // restored position and a restored order each have to act. A quote has no id, so the two lists
    // of events can be compared whole.
    auto qa = a.quote("EURUSD", 1.1031, 1.10322, kTen + 120000);
    auto qb = b.quote("EURUSD", 1.1031, 1.10322, kTen + 120000);
    EXPECT_EQ(qa, qb);
    // Only the tickets are compared, because each harness counts its own command ids and the
    // replies echo them. Equal tickets mean the ticket counter was restored and does not start
    // again from 1.
    json na = a.send({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 0.1}});
    json nb = b.send({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 0.1}});
    EXPECT_EQ(na["ticket"], nb["ticket"]);
    EXPECT_EQ(tovik::desk::desk_state(a.desk), tovik::desk::desk_state(b.desk));
}

// A restore is all or nothing: each unreadable value must leave the account that was there before,
// not half of the new one.
TEST(Desk, RestoreOfSomethingElseChangesNothing) {
    Harness h;
    trade_a_while(h);
    json before = tovik::desk::saved_account(h.desk);
    // Each copy is spoilt in a single place, the symbol in one and a missing entry price in the
    // other, so the refusal has to come from reading the positions and not from the outer shape.
    json other = before;
    other["positions"][0]["symbol"] = "BTCUSD";
    json torn = before;
    torn["positions"][0].erase("entry");
    for (const json& bad : {json("text"), json::array(), other, torn}) {
        auto out = h.lines({{"cmd", "restore"}, {"state", bad}});
        EXPECT_EQ(out[0]["ok"], false);
        // Searching backwards from position 0 can only match at the start, so this tests the fixed
        // beginning of the sentence and leaves the detail after it free.
        EXPECT_EQ(out[0]["error"].get<std::string>().rfind(
                      "The saved paper account could not be read: ", 0),
                  0u)
            << out[0].dump();
        EXPECT_EQ(tovik::desk::saved_account(h.desk), before);
    }
    // Nothing to restore: the desk keeps its own account and still says so with a state event.
    auto out = h.lines({{"cmd", "restore"}, {"state", nullptr}});
    EXPECT_EQ(out[0]["restored"], false);
    EXPECT_EQ(out.back()["ev"], "state");
}

// Limits, calendar, stop all and trades are all set first, so that each has something to lose in
// the reset.
TEST(Desk, ResetForgetsEverything) {
    Harness h;
    trade_a_while(h);
    h.send({{"cmd", "limits"}, {"risk", 1}, {"news", 30}});
    h.send({{"cmd", "calendar"}, {"events", {{{"name", "US CPI"}, {"time", kTen / 1000}}}}});
    h.send({{"cmd", "stop_all"}});
    // A negative balance and a number given as text are both refused; the balance has to be a JSON
    // number.
    EXPECT_EQ(h.send({{"cmd", "reset"}, {"balance", -5}})["ok"], false);
    EXPECT_EQ(h.send({{"cmd", "reset"}, {"balance", "5000"}})["ok"], false);
    json r = h.send({{"cmd", "reset"}, {"balance", 5000}});
    EXPECT_EQ(r["ok"], true);
    // This is a reference to the harness's own member, not a copy. The checks on it must come
    // before the next command that emits a state event, which would replace what it shows.
    const json& s = h.last_state;
    EXPECT_EQ(s["balance"], 5000.0);
    EXPECT_EQ(s["initial"], 5000.0);
    EXPECT_EQ(s["day_start"], 5000.0);
    // Sizes are unsigned, so the sum is 0 only when all four lists are empty.
    EXPECT_EQ(s["positions"].size() + s["orders"].size() + s["history"].size() + s["log"].size(),
              0u);
    EXPECT_EQ(s["kill"], false);
    EXPECT_EQ(s["limits"]["risk"], 0.0);
    // The calendar went too: the news pause of 30 minutes around 10:00 no longer applies.
    h.send({{"cmd", "limits"}, {"news", 30}});
    // No quote is sent after the reset, so approval also shows that prices outlive it. The desk's
    // time is still 10:01, which a kept calendar event would place inside its pause of 09:30 to
    // 10:30.
    json o = h.send({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 0.1}});
    EXPECT_EQ(o["decision"], "approved") << o.dump();
    // Without a balance the desk starts again from its --balance.
    h.send({{"cmd", "reset"}});
    EXPECT_EQ(h.last_state["balance"], 10000.0);
}

TEST(Desk, TheDayRollsOverAtMidnightUtc) {
    Harness h;
    h.quote("EURUSD", 1.1, 1.10012, kTen);
    // With one trade allowed a day, the refusal below and the approval after midnight show the
    // counter filling up and being cleared.
    h.send({{"cmd", "limits"}, {"trades", 1}});
    h.send({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 1}});
    EXPECT_EQ(
        h.send({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 1}})["ok"],
        false);
    // The quote's own time moves the desk's day on; 14 hours after 10:00 is exactly midnight, so
    // the boundary belongs to the new day.
    h.quote("EURUSD", 1.099, 1.09912, kTen + 14 * 3600000);  // 00:00 the next day
    EXPECT_EQ(h.desk.account.trades_today, 0);
    // One lot bought at 1.10012 and valued at the old bid of 1.1 is 0.00012 x 100000 = 12 down.
    // Had the new bid of 1.099 been applied before the roll-over, the day would start 112 down
    // instead.
    EXPECT_NEAR(h.desk.account.day_start, 10000 - 12, 1e-6);  // equity at the last price of the day
    EXPECT_EQ(
        h.send({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 1}})["ok"],
        true);
}

TEST(Desk, PendingOrdersExpireAndCancel) {
    Harness h;
    h.quote("EURUSD", 1.1, 1.10012, kTen);
    // Two orders at the same price differ only in the expiry, so what happens to one and not to
    // the other is due to that field alone.
    json a = h.send({{"cmd", "order"},
                     {"symbol", "EURUSD"},
                     {"side", "buy"},
                     {"kind", "limit"},
                     {"price", 1.099},
                     {"volume", 0.1},
                     {"expires_ms", kTen + 60000}});
    json b = h.send({{"cmd", "order"},
                     {"symbol", "EURUSD"},
                     {"side", "buy"},
                     {"kind", "limit"},
                     {"price", 1.099},
                     {"volume", 0.1}});
    EXPECT_EQ(h.send({{"cmd", "order"},
                      {"symbol", "EURUSD"},
                      {"side", "buy"},
                      {"volume", 0.1},
                      {"expires_ms", kTen + 60000}})["ok"],
              false);  // a market order does not expire
    // The time equals the expiry exactly, so an order is gone at that moment and not just after
    // it. The ask of 1.10022 is above 1.099, so neither order could have filled instead.
    auto out = h.quote("EURUSD", 1.1001, 1.10022, kTen + 60000);
    // An expiry brings no event of its own here, only the state. The log entry in that state is
    // what tells the user.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["state"]["orders"].size(), 1u);
    EXPECT_EQ(out[0]["state"]["orders"][0]["ticket"], b["ticket"]);
    EXPECT_EQ(out[0]["state"]["log"][0]["action"], "expire #1");
    EXPECT_EQ(h.send({{"cmd", "cancel"}, {"ticket", b["ticket"]}})["ok"], true);
    // A second cancel of the same ticket has to fail with a sentence, which shows that the first
    // one removed the order.
    EXPECT_EQ(h.send({{"cmd", "cancel"}, {"ticket", b["ticket"]}})["error"],
              "There is no pending order #2.");
    EXPECT_TRUE(h.desk.account.orders.empty());
}

TEST(Desk, ReverseClosesThenSendsTheOtherSideThroughTheGate) {
    Harness h;
    h.quote("EURUSD", 1.1, 1.10012, kTen);
    json a = h.send({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 0.2}});
    // The stop given belongs to the new sell, so it lies above the market: 1.1011 against an ask
    // of 1.10012.
    auto out = h.lines({{"cmd", "reverse"}, {"ticket", a["ticket"]}, {"sl", 1.1011}});
    ASSERT_EQ(out.size(), 4u);  // reply, closed, opened, state
    EXPECT_EQ(out[0]["ok"], true);
    EXPECT_EQ(out[0]["closed"]["ok"], true);
    EXPECT_EQ(out[0]["opened"]["decision"], "approved");
    EXPECT_EQ(out[1]["deal"]["reason"], "reverse");
    EXPECT_EQ(out[2]["position"]["side"], "sell");
    EXPECT_EQ(out[2]["position"]["volume"], 0.2);
    // A sell opens at the bid, 1.1, and not at the ask at which the buy had opened.
    EXPECT_EQ(out[2]["position"]["entry"], 1.1);
    // When the gate refuses the new side, the trade is flat.
    h.send({{"cmd", "limits"}, {"sl", true}});
    // The reply's own ticket is that of the new position, so the sell can be reversed in turn. The
    // argument is read before the result is assigned to the same variable. A null stop breaks the
    // rule just set, yet the close has already been done and stays done.
    out = h.lines({{"cmd", "reverse"}, {"ticket", out[0]["ticket"]}, {"sl", nullptr}});
    EXPECT_EQ(out[0]["ok"], false);
    EXPECT_EQ(out[0]["closed"]["ok"], true);
    EXPECT_EQ(out[0]["opened"]["reasons"][0]["text"],
              "Your rules require a stop loss on every order.");
    EXPECT_TRUE(h.desk.account.positions.empty());
}

TEST(Desk, VolumesAreCheckedAgainstTheStepAndSnappedToIt) {
    tovik::desk::SymbolSpec s;  // 0.01 to 100 in steps of 0.01
    // In a refused row the last value is filler, since it is compared only when a volume comes
    // back.
    struct Row {
        double in;
        bool ok;
        double out;
    };
    // Sums such as 0.1 + 0.2 give 0.30000000000000004 and must snap to 0.3, while 0.015 is half a
    // step off and is refused, not rounded. Both ends, 0.01 and 100, are allowed.
    for (Row r : {Row{0.01, true, 0.01}, Row{0.3, true, 0.3}, Row{0.1 + 0.2, true, 0.3},
                  Row{0.29999999999, true, 0.3}, Row{0.015, false, 0}, Row{0.005, false, 0},
                  Row{100, true, 100}, Row{100.01, false, 0}, Row{0.0, false, 0}}) {
        // A new string for each row, so that a reason left by an earlier refusal cannot pass for
        // this one's.
        std::string why;
        auto v = tovik::desk::normalise_volume(s, r.in, &why);
        EXPECT_EQ(v.has_value(), r.ok) << r.in;
        if (v) {
            EXPECT_EQ(*v, r.out) << r.in;  // exactly on the step, not within a hair of it
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

// The state line is made from texts the desk keeps of each position: after quotes, changes and
// a comment that looks like the numbers it fills in, it is still the state as the JSON writer
// makes it.
TEST(Desk, TheStateLineIsTheStateAsWrittenWhole) {
    Harness h;
    trade_a_while(h);
    // The comment closes its own quotation mark and then imitates the fields mae, pnl and price.
    // If the desk found the places for its numbers by searching for those names, it would write
    // into the comment.
    h.send({{"cmd", "order"},
            {"symbol", "EURUSD"},
            {"side", "buy"},
            {"volume", 0.01},
            {"comment", R"(x","mae":0.0,"pnl":0.0,"price":0.0,)"}});
    // It calls handle_line and not the harness, because the text itself is under test. The
    // reference is built from desk_state, with the id added as "re", and dumped without
    // indentation. Bytes that are not UTF-8 are replaced, where a plain dump would throw.
    auto state_line = [&] {
        std::vector<std::string> out;
        std::string diagnostic;
        tovik::desk::handle_line(h.desk, R"({"cmd":"state","id":1})", out, diagnostic);
        json whole = tovik::desk::desk_state(h.desk);
        whole["re"] = 1;
        EXPECT_EQ(out.at(0), whole.dump(-1, ' ', false, json::error_handler_t::replace));
    };
    // The comparison is made before the quotes, after them and after a changed target, since a
    // kept text that is not renewed would only differ after a change.
    state_line();
    h.quote("EURUSD", 1.0991, 1.09922, kTen + 120000);  // every position moves
    h.quote("XAUUSD", 1990.5, 1990.8, kTen + 120000);
    state_line();
    h.send({{"cmd", "modify"}, {"ticket", 4}, {"tp", 1.2}});
    state_line();
}

TEST(SampleBars, AreTheSameForTheSameSeedAndLookLikeAMarket) {
    // The arguments are the seed, the number of bars, the seconds between bars and the time of the
    // first one.
    auto a = tovik::sample_bars(11, 5000, 60, 1767225600);
    EXPECT_EQ(tovik::sample_bars_json(a),
              tovik::sample_bars_json(tovik::sample_bars(11, 5000, 60, 1767225600)));
    EXPECT_NE(tovik::sample_bars_json(a),
              tovik::sample_bars_json(tovik::sample_bars(23, 5000, 60, 1767225600)));
    ASSERT_EQ(a.size(), 5000u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& b = a[i];
        // Times run without a gap: bar 0 is at 1767225600, bar 1 at 1767225660.
        EXPECT_EQ(b.time, 1767225600 + static_cast<std::int64_t>(i) * 60);
        EXPECT_LE(b.low, std::min(b.open, b.close));
        EXPECT_GE(b.high, std::max(b.open, b.close));
        EXPECT_NEAR(b.close, 1.1, 0.05);
        EXPECT_GE(b.spread, 8);
        EXPECT_LE(b.spread, 14);
        if (i > 0) {
            // Each bar opens at exactly the previous close, so equality is right here even for
            // doubles. The first bar has no predecessor and is left out.
            EXPECT_EQ(b.open, a[i - 1].close);
            EXPECT_LT(std::fabs(b.close - b.open), 0.002);
        }
    }
    EXPECT_EQ(tovik::sample_bars_json({}), "[]");
}

// The text is written number by number: it must stay what the JSON document would dump.
TEST(SampleBars, TextIsTheDumpOfTheSameDocument) {
    // Builds the reference through the JSON library, in the order time, open, high, low, close,
    // tick volume, spread. The casts make the last two dump as integers whatever type the bar
    // stores them in.
    auto dumped = [](const std::vector<tovik::SampleBar>& bars) {
        json out = json::array();
        for (const auto& b : bars)
            out.push_back({b.time, b.open, b.high, b.low, b.close,
                           static_cast<std::int64_t>(b.tick_volume),
                           static_cast<std::int64_t>(b.spread)});
        return out.dump();
    };
    for (std::uint64_t seed : {11u, 23u, 37u, 51u}) {
        const auto bars = tovik::sample_bars(seed, 3000, 60, 1767225600);
        EXPECT_EQ(tovik::sample_bars_json(bars), dumped(bars)) << seed;
    }
    // These values test number formats, not market sense: a whole number must keep its ".0", very
    // large and very small ones need an exponent, 5e-324 is the smallest double above 0, and -0.0
    // keeps its sign. The second time is negative.
    const std::vector<tovik::SampleBar> odd = {{0, 1.0, 100.0, 1e-5, 0.001, 20, 8},
                                               {-60, 1e300, 5e-324, -0.0, 123456.789, 0, 14}};
    EXPECT_EQ(tovik::sample_bars_json(odd), dumped(odd));
}

}  // namespace
