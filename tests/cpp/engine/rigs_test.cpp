// Coded rigs on the desk: the warm-up over past bars, bars built from quotes, orders through the
// gate at the rig's level, pause and stop, and the time limit that cuts a rig that runs too long.
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "desk/rigs.hpp"
#include "desk/state.hpp"
#include "desk_harness.hpp"

namespace {

using nlohmann::json;
using tovik::test::kTen;

// `n` one-minute bars ending at the minute before 10:00.
json past_bars(int n) {
    json out = json::array();
    for (int i = n; i > 0; --i)
        out.push_back({kTen / 1000 - 60 * i, 1.1, 1.1002, 1.0998, 1.1001, 50, 12});
    return out;
}

struct RigHarness : tovik::test::DeskHarness {
    std::vector<json> events;
    RigHarness() {
        desk.rig_time.bar_s = 0.3;
        desk.rig_time.start_s =
            30;  // the user's Python may take seconds to start on a loaded machine
    }
    json start(const std::string& script, json extra = json::object()) {
        json cmd = {{"cmd", "bot_start"},  {"bot", "flip.ab12cd34"}, {"name", "Flip"},
                    {"script", script},    {"symbol", "EURUSD"},     {"tf", 60},
                    {"bars", past_bars(5)}};
        cmd.update(extra);
        return send(cmd);
    }
    // A quote at `minute` minutes after 10:00; keeps its events but the state.
    void at(int minute, double bid = 1.1) {
        for (auto& e : quote("EURUSD", bid, bid + 0.00012, kTen + minute * 60000))
            if (e.value("ev", "") != "state") events.push_back(e);
    }
    std::vector<json> of(const std::string& kind) const {
        std::vector<json> out;
        for (const auto& e : events)
            if (e.value("ev", "") == kind) out.push_back(e);
        return out;
    }
    json bot() const { return last_state["bots"][0]; }
    // The line handler's state event and "state" reply, made from the texts it keeps, against
    // the state dumped whole.
    void expect_state_line_whole(int minute) {
        char q[160];
        std::snprintf(q, sizeof q,
                      R"({"cmd":"quote","symbol":"EURUSD","bid":1.1,"ask":1.10012,"time_ms":%lld})",
                      static_cast<long long>(kTen + minute * 60000));
        std::vector<std::string> out;
        std::string diagnostic;
        tovik::desk::handle_line(desk, q, out, diagnostic);
        ASSERT_FALSE(out.empty());
        auto text = [](const json& j) {
            return j.dump(-1, ' ', false, json::error_handler_t::replace);
        };
        EXPECT_EQ(out.back(), text({{"ev", "state"}, {"state", tovik::desk::desk_state(desk)}}));
        // And the "state" command's reply, its `re` in its place.
        out.clear();
        tovik::desk::handle_line(desk, R"({"cmd":"state","id":"s-1"})", out, diagnostic);
        ASSERT_EQ(out.size(), 1u);
        json reply = tovik::desk::desk_state(desk);
        reply["re"] = "s-1";
        EXPECT_EQ(out[0], text(reply));
    }
};

const char* kFlip = R"(export const meta = { name: "Flip", risk: "0.5%" };
export function onBar(ctx) {
  ctx.explain("bar " + ctx.index);
  ctx.plot("close", ctx.bar.close);
  ctx.dashboard({ title: "Flip", sections: [] });
  if (ctx.position === 0) ctx.buy({ stop: 0.002 });
  else ctx.closePosition("done");
}
)";

TEST(Rigs, AJavaScriptRigWarmsUpThenTradesItsBarsAtItsLevel) {
    RigHarness h;
    json started = h.start(kFlip);
    ASSERT_EQ(started["ok"], true) << started;
    EXPECT_EQ(started["level"], "suggest");
    EXPECT_EQ(h.bot()["evaluations"], 0);  // the warm-up is not a live bar
    EXPECT_EQ(h.bot()["lang"], "js");
    h.at(0);
    h.at(0);  // quotes inside the minute only build the bar
    EXPECT_TRUE(h.of("proposal").empty());
    h.at(1);
    ASSERT_EQ(h.of("explain").size(), 1u);
    EXPECT_EQ(h.of("explain")[0], json({{"ev", "explain"},
                                        {"bot", "flip.ab12cd34"},
                                        {"bot_name", "Flip"},
                                        {"symbol", "EURUSD"},
                                        {"time", kTen / 1000},
                                        {"text", "bar 5"}}));
    // At Ideas only its buy waits; confirmed, it is the rig's trade, sized from its risk.
    ASSERT_EQ(h.of("proposal").size(), 1u);
    json p = h.of("proposal")[0];
    EXPECT_EQ(p["bot"], "flip.ab12cd34");
    EXPECT_EQ(p["bot_name"], "Flip");
    EXPECT_EQ(p["requester"], "bot:flip.ab12cd34");
    EXPECT_EQ(p["action"], "buy 0.25 EURUSD at market, stop 1.09812");
    json placed = h.send({{"cmd", "confirm"}, {"proposal", p["id"]}});
    EXPECT_EQ(placed["decision"], "approved");
    EXPECT_EQ(h.last_state["positions"][0]["requester"], "bot:flip.ab12cd34");
    EXPECT_EQ(h.bot()["open"], 1);
    EXPECT_EQ(h.bot()["evaluations"], 1);
    // Its chart after the bar: the dashboard and its line, the warm-up's points included.
    EXPECT_EQ(h.bot()["ui"]["dash"]["title"], "Flip");
    EXPECT_EQ(h.bot()["ui"]["plots"][0]["name"], "close");
    EXPECT_EQ(h.bot()["ui"]["plots"][0]["points"].size(), 6u);
    // At Auto its exit closes on the next bar, with the reason "bot".
    EXPECT_EQ(
        h.send({{"cmd", "bot_level"}, {"bot", "flip.ab12cd34"}, {"level", "full_auto"}})["level"],
        "full_auto");
    h.at(2);
    ASSERT_EQ(h.of("closed").size(), 1u);
    EXPECT_EQ(h.of("closed")[0]["deal"]["reason"], "bot");
    h.at(3);
    ASSERT_EQ(h.of("opened").size(), 1u);  // the first came with the confirm's reply
    h.expect_state_line_whole(4);          // closes again: a second closed trade after a cached one
    h.expect_state_line_whole(5);
    // Paused, it still thinks but trades no more; stopped, its position closes.
    h.send({{"cmd", "bot_pause"}, {"bot", "flip.ab12cd34"}, {"running", false}});
    h.at(6);
    h.at(7);
    json paused = h.send({{"cmd", "state"}})["bots"][0];
    EXPECT_EQ(paused["evaluations"], 7);
    EXPECT_EQ(paused["running"], false);
    EXPECT_EQ(h.of("closed").size(), 1u);
    json stopped =
        h.send({{"cmd", "bot_stop"}, {"bot", "flip.ab12cd34"}, {"close_positions", true}});
    EXPECT_EQ(stopped["closed"], 1);
    EXPECT_EQ(h.of("closed").back()["deal"]["reason"], "bot");
    EXPECT_TRUE(h.last_state["bots"].empty());
    EXPECT_TRUE(h.last_state["positions"].empty());
}

TEST(Rigs, AStartThatDoesNotCheckOrRunsTooLongIsRefused) {
    struct Case {
        const char* name;
        const char* script;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"syntax", "export function onBar(ctx) {\n  if (\n}\n", "line 3: SyntaxError"},
        {"no onBar", "// onBar is missing\nexport const meta = {};\n",
         "the strategy needs a function onBar(ctx)"},
        {"tovik script", "strategy \"x\"\non bar:\n  buy stop:\n", "line 3:"},
        {"endless warm-up", "export function onBar(ctx) { for (;;) {} }\n",
         "the strategy ran too long (0.6 s on one bar)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RigHarness h;
        h.desk.rig_time.start_s = 0.6;
        json r = h.start(c.script);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r.value("error", "").find(c.error), 0u) << r;
        EXPECT_TRUE(h.desk.rigs.empty());
    }
}

TEST(Rigs, SeeTheDesksCalendarAndALoopingOrSleepingRigIsCutWhileTheDeskAnswers) {
    const std::vector<std::pair<const char*, const char*>> scripts = {
        {"js",
         "export function onBar(ctx) {\n"
         "  if (ctx.index === 5) { const e = ctx.nextEvent(\"cpi\"); ctx.explain(e.name + \" in \" "
         "+ "
         "e.seconds); }\n"
         "  if (ctx.index > 5) for (;;) {}\n}\n"},
        {"py",
         "import time\n\ndef on_bar(ctx):\n    if ctx.index == 5:\n"
         "        e = ctx.next_event(\"cpi\")\n"
         "        ctx.explain(\"%s in %d\" % (e[\"name\"], e[\"seconds\"]))\n"
         "    if ctx.index > 5:\n        time.sleep(30)\n"},
    };
    for (const auto& [lang, script] : scripts) {
        SCOPED_TRACE(lang);
        RigHarness h;
        h.send({{"cmd", "calendar"},
                {"events",
                 {{{"name", "US CPI"}, {"time", kTen / 1000 + 3600}},
                  {{"name", "US CPI"}, {"time", kTen / 1000 - 60}}}}});
        json started = h.start(script);
        ASSERT_EQ(started["ok"], true) << started;
        EXPECT_EQ(h.bot()["lang"], lang);
        h.at(0);
        h.at(1);
        ASSERT_EQ(h.of("explain").size(), 1u);
        EXPECT_EQ(h.of("explain")[0]["text"], "US CPI in 3600");  // from the bar's time
        auto t0 = std::chrono::steady_clock::now();
        h.at(2);
        json state = h.send({{"cmd", "state"}});
        double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(spent, 10.0);  // cut at its limit, far from the sleep's 30 s
        EXPECT_EQ(state["bots"][0]["running"], false);
        EXPECT_EQ(state["bots"][0]["error"], "the strategy ran too long (0.3 s on one bar)");
        // A bar later nothing runs again until the user resumes it.
        h.at(3);
        EXPECT_EQ(h.send({{"cmd", "state"}})["bots"][0]["evaluations"], 2);
    }
}

// A wait on shared memory would block the desk where no time limit reaches it: the rig that
// tries stops alone with its fault, and the desk, its triggers and its other rigs go on.
TEST(Rigs, ASharedMemoryWaitStopsOnlyItsRig) {
    RigHarness h;
    json armed = h.send({{"cmd", "arm"}, {"symbol", "EURUSD"}, {"when", "above"}, {"level", 1.2}});
    ASSERT_EQ(armed["ok"], true) << armed;
    json started = h.start(
        "export function onBar(ctx) {\n"
        "  if (ctx.index < 5) return;\n"
        "  const mem = new WebAssembly.Memory({shared: true, initial: 1, maximum: 1});\n"
        "  Atomics.wait(new Int32Array(mem.buffer), 0, 0);\n}\n");
    ASSERT_EQ(started["ok"], true) << started;
    json other = h.send({{"cmd", "bot_start"},
                         {"bot", "other.ab12cd34"},
                         {"name", "Other"},
                         {"script", kFlip},
                         {"symbol", "EURUSD"},
                         {"tf", 60},
                         {"bars", past_bars(5)}});
    ASSERT_EQ(other["ok"], true) << other;
    h.at(0);
    h.at(1);  // the first live bar
    json state = h.send({{"cmd", "state"}});
    ASSERT_EQ(state["ok"], true);
    EXPECT_EQ(state["triggers"].size(), 1u);
    ASSERT_EQ(state["bots"].size(), 2u);
    EXPECT_EQ(state["bots"][0]["running"], false);
    EXPECT_EQ(state["bots"][0]["error"].get<std::string>().rfind("line 3: ReferenceError", 0), 0u)
        << state["bots"][0]["error"];
    EXPECT_EQ(state["bots"][1]["running"], true);
    EXPECT_EQ(state["bots"][1]["evaluations"], 1);
}

TEST(Rigs, AnEventReachesOnEventAndTradedSaysWhetherItGaveAnOrder) {
    RigHarness h;
    const char* script =
        "export function onBar(ctx) {}\n"
        "export function onEvent(ctx, e) { if (e.control === \"buy\") ctx.buy({ stop: 0.002 }); "
        "}\n";
    ASSERT_EQ(h.start(script, {{"level", "full_auto"}})["ok"], true);
    h.at(0);
    json event = {{"cmd", "bot_event"}, {"bot", "flip.ab12cd34"}, {"type", "button"}};
    event["control"] = "wait";
    EXPECT_EQ(h.send(event)["traded"], false);
    event["control"] = "buy";
    EXPECT_EQ(h.send(event)["traded"], true);
    EXPECT_EQ(h.last_state["positions"][0]["requester"], "bot:flip.ab12cd34");
    h.send({{"cmd", "bot_pause"}, {"bot", "flip.ab12cd34"}, {"running", false}});
    EXPECT_EQ(h.send(event)["traded"], false);
    // Without onEvent nothing trades.
    RigHarness plain;
    ASSERT_EQ(plain.start(kFlip, {{"level", "full_auto"}})["ok"], true);
    plain.at(0);
    EXPECT_EQ(plain.send(event)["traded"], false);
}

TEST(Rigs, ExportedStrategiesRunByTheirModeAfterTheModulesOnBar) {
    RigHarness h;
    const char* script =
        "export function onBar(ctx) { ctx.explain(\"module\"); }\n"
        "export const strategies = [\n"
        "  { label: \"a\", mode: \"OFF\", onBar: (ctx) => { throw new Error(\"off runs\"); } },\n"
        "  { label: \"b\", mode: \"SHOW\", onBar: (ctx) => { ctx.explain(\"shown\"); ctx.sell({}); "
        "} },\n"
        "  { label: \"c\", mode: \"AUTO\", onBar: (ctx) => { if (ctx.position === 0) ctx.buy({ "
        "stop: 0.002 }); } },\n"
        "];\n";
    ASSERT_EQ(h.start(script, {{"level", "full_auto"}})["ok"], true);
    h.at(0);
    h.at(1);
    std::vector<std::string> said;
    for (const auto& e : h.of("explain"))
        said.push_back(e["text"]);
    EXPECT_EQ(said, (std::vector<std::string>{"module", "shown"}));
    ASSERT_EQ(h.of("opened").size(), 1u);
    EXPECT_EQ(h.of("opened")[0]["position"]["side"], "buy");
    EXPECT_EQ(h.bot()["error"], nullptr);
}

TEST(Rigs, ATovikScriptRigTradesAndStopAllPausesEveryRig) {
    RigHarness h;
    const char* script =
        "strategy \"Above\" (risk: 0.5%)\n\non bar:\n  if close > 1.1005 and position == 0:\n"
        "    buy stop: 20 pips\n    explain \"above\", close\n";
    ASSERT_EQ(h.start(script, {{"level", "full_auto"}})["ok"], true);
    EXPECT_EQ(h.bot()["lang"], "script");
    h.at(0, 1.1010);
    h.at(1, 1.1010);
    ASSERT_EQ(h.of("opened").size(), 1u);
    EXPECT_EQ(h.of("opened")[0]["position"]["sl"], 1.09912);  // 20 pips under the ask
    EXPECT_EQ(h.of("explain")[0]["text"], "above (1.101)");
    h.send({{"cmd", "stop_all"}, {"by", "human"}});
    EXPECT_EQ(h.bot()["running"], false);
    h.send({{"cmd", "reset"}});
    EXPECT_TRUE(h.last_state["bots"].empty());
}

}  // namespace
