// The trading core end to end: the real host through --serve with the real engine.
#include <gtest/gtest.h>

#include <cmath>

#include "../app/test_env.hpp"
#include "core/time.hpp"
#include "host/host.hpp"
#include "host/router.hpp"
#include "serve_client.hpp"
#include "state/app.hpp"

using namespace serve;

namespace {

// The process id in the folder name keeps parallel runs apart. The folder is cleared before the
// test as well, in case an earlier process with the same id left one behind. TearDown runs after a
// skip too.
struct ServeTest : ::testing::Test {
    fs::path data = fs::temp_directory_path() / ("host-serve-" + std::to_string(::getpid()));
    void SetUp() override {
        serve::remove_data_folder(data);
        if (!fs::exists(std::string(TOVIK_BUILD_DIR) + "/tovik")) GTEST_SKIP() << "no engine built";
    }
    void TearDown() override { serve::remove_data_folder(data); }
};

// A buy of 0.1 EURUSD at market without stop or target. Keys in `extra` are added or replace the
// defaults.
json market_buy(const json& extra = json::object()) {
    json order = {{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"kind", "market"},
                  {"volume", 0.1},  {"sl", nullptr},      {"tp", nullptr}};
    order.update(extra);
    return order;
}

}  // namespace

TEST_F(ServeTest, FirstCallStartsTheEngineAndTheSampleMarketIsServed) {
    ServeHost host(data);
    ASSERT_GT(host.port, 0);
    EXPECT_TRUE(engine_children(host.child.pid).empty());  // nothing before the first call

    const json info = host.get("/api/info").value();
    EXPECT_EQ(info["mode"], "sample");
    EXPECT_EQ(info["label"], "SAMPLE DATA (synthetic, not market prices)");
    ASSERT_EQ(info["symbols"].size(), 4u);
    // The whole entry is compared, so a field added to the symbol spec has to be added here too.
    EXPECT_EQ(info["symbols"][2], json({{"name", "USDJPY"},
                                        {"digits", 3},
                                        {"point", 0.001},
                                        {"pip", 0.01},
                                        {"tick_size", 0.001},
                                        {"tick_value", 0.67},
                                        {"volume_min", 0.01},
                                        {"volume_max", 100.0},
                                        {"volume_step", 0.01}}));
    ASSERT_EQ(info["quotes"].size(), 4u);
    for (const auto& q : info["quotes"]) {
        EXPECT_TRUE(q["bid"].is_number() && q["ask"].is_number() && q["day_open"].is_number()) << q;
        if (q["symbol"] == "XAUUSD") {
            EXPECT_NEAR(q["bid"].get<double>(), 1890, 400);  // the gold level, not the base series
        }
    }
    EXPECT_EQ(info["status"]["sample"], true);
    EXPECT_EQ(info["timeframes"].size(), 7u);
    EXPECT_EQ(info["ai"], false);

    // One paper desk, started as "desk --balance 10000".
    const auto desks = engine_children(host.child.pid);
    ASSERT_EQ(desks.size(), 1u);
    std::ifstream cmdline("/proc/" + std::to_string(desks[0]) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // /proc separates arguments with NUL bytes, so the length is given: 4 + 1 + 9 + 1 + 5 = 20.
    // Without it the string would end at the first NUL. The literal is split because "\010000"
    // would be read as an octal escape followed by "000".
    EXPECT_NE(args.find(std::string("desk\0--balance\0"
                                    "10000",
                                    20)),
              std::string::npos);

    // The integer division drops the seconds: 125 / 60 * 60 is 120.
    const double minute = static_cast<double>(tovik::now_seconds() / 60 * 60);
    for (const char* tf : {"M1", "M5", "M15", "M30", "H1", "H4", "D1"}) {
        const json bars = host.get(std::string("/api/bars?symbol=EURUSD&tf=") + tf).value()["bars"];
        ASSERT_FALSE(bars.empty()) << tf;
        const double last = bars.back()[0].get<double>();
        EXPECT_LE(last, minute) << tf;
        // The newest D1 bar may have begun almost a day before the current minute; the 120 seconds
        // on top allow for a slow start.
        EXPECT_GE(last, minute - 86400 - 120) << tf;
        if (std::string(tf) == "M1") {
            // The answer is capped at 5000 bars, although the sample market holds 20000 minutes.
            EXPECT_EQ(bars.size(), 5000u);
        }
        if (std::string(tf) == "D1") {
            // 20000 / 1440 is about 13.9 days, so at least 13 daily bars must come out.
            EXPECT_GE(bars.size(), 13u);  // 20000 minutes
        }
    }
    // An error is sent as plain text, so the body is compared without parsing.
    EXPECT_EQ(host.get("/api/bars?symbol=EURUSD&tf=W1").body, "unknown timeframe W1");

    const json account = host.get("/api/account").value();
    EXPECT_EQ(account["balance"], 10000);
    EXPECT_EQ(account["label"], "Tovik Demo");
    const json accounts = host.get("/api/accounts").value();
    // With no saved accounts the paper desk is the active one, under the name "demo".
    EXPECT_EQ(accounts["active"], "demo");
    EXPECT_EQ(accounts["accounts"], json::array());
    EXPECT_EQ(accounts["demo"], json({{"balance", 10000}, {"equity", 10000}, {"positions", 0}}));

    const Answer unknown = host.get("/api/example?x=1");
    // A rejected call becomes status 500 with the error as its body; the query is left out of the
    // path.
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(unknown.body, "unknown call GET /api/example");
    // Equal process ids show that none of the calls above, failed ones included, started another
    // desk or replaced the first.
    EXPECT_EQ(engine_children(host.child.pid), desks);  // still the same desk
}

TEST_F(ServeTest, DeskOrdersTicksAndAccountEventsAndTheAccountSurvivesARestart) {
    {
        ServeHost host(data, {{"TOVIK_SERVE_SHELL", "1"}});
        // Both streams are opened before the first call starts the engine, so that they see its
        // events from the beginning.
        Stream stream(host);
        Stream shell(host, "/__shell/events");
        ASSERT_TRUE(host.get("/api/info").value().is_object());
        // The desk trades EURUSD once the feed has sent it a quote.
        ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
            for (const auto& t : stream.frames("tick"))
                if (t["symbol"] == "EURUSD") return true;
            return false;
        }));
        const auto tick = stream.frames("tick").front();
        EXPECT_EQ(tick.size(), 4u) << tick;  // symbol, bid, ask, time_msc

        // Sent as bot:1, the order is approved at once, while the same order sent as agent below
        // only becomes a proposal. The reply's `re` differs from 5, so the id in the request is
        // not the one the desk answers to.
        const json approved =
            host.post("/api/desk", market_buy({{"requester", "bot:1"}, {"id", 5}})).value();
        EXPECT_EQ(approved["ok"], true) << approved;
        EXPECT_EQ(approved["decision"], "approved");
        EXPECT_NE(approved["re"], 5);
        // A requester the host keeps reaches the desk, where the assistant starts at Ideas only.
        const json agent = host.post("/api/desk", market_buy({{"requester", "agent"}})).value();
        EXPECT_EQ(agent["decision"], "proposal") << agent;

        // One position is expected from two orders, because the proposal opens nothing until it is
        // confirmed.
        ASSERT_TRUE(within(std::chrono::seconds(5), [&] {
            for (const auto& a : stream.frames("account"))
                if (a["positions"].size() == 1) return true;
            return false;
        }));
        // The page shell's stream carries the same accounts, as {type, data}.
        std::vector<json> accounts, page_accounts;
        // Both lists are read anew on each try: the streams deliver independently, and further
        // account events may arrive meanwhile. Once the counts agree, the contents must agree in
        // the same order.
        ASSERT_TRUE(within(std::chrono::seconds(5), [&] {
            accounts.clear();
            page_accounts = stream.frames("account");
            for (const auto& e : shell.frames("markets:event"))
                if (e["type"] == "account") accounts.push_back(e["data"]);
            return accounts.size() == page_accounts.size();
        }));
        EXPECT_EQ(accounts, page_accounts);
        bool opened = false;
        for (const auto& d : stream.frames("desk"))
            opened = opened || d["ev"] == "opened";
        EXPECT_TRUE(opened);
        EXPECT_EQ(host.get("/api/accounts").value()["demo"]["positions"], 1);
        // Command names are case-sensitive. The refusal comes as an ordinary reply with `ok`
        // false, not as an error status.
        EXPECT_EQ(host.post("/api/desk", {{"cmd", "Order"}}).value(),
                  json({{"ok", false}, {"error", "unknown desk command"}}));

        EXPECT_EQ(host.post("/api/quit", json::object()).status, 200);
        EXPECT_EQ(host.wait_exit(), 0);
        // The desk folds its journal into the file as it ends.
        ASSERT_TRUE(within(std::chrono::seconds(5), [&] {
            // Both conditions are needed: the saved file may exist earlier, but only an emptied
            // journal shows that the last changes were folded in.
            return fs::exists(data / "markets-paper.json") &&
                   fs::file_size(data / "markets-paper.journal") == 0;
        }));
        const json saved = json::parse(std::ifstream(data / "markets-paper.json"));
        EXPECT_EQ(saved["mode"], "sample");
        EXPECT_EQ(saved["saved"]["positions"].size(), 1u);
        EXPECT_FALSE(fs::exists(data / "markets-paper.json.tmp"));
    }
    // The first host and its streams went out of scope with the block, so this one has the data
    // folder to itself and must take the position from the files.
    ServeHost again(data);
    const json account = again.get("/api/account").value();
    ASSERT_EQ(account["positions"].size(), 1u) << account;
    EXPECT_EQ(account["positions"][0]["symbol"], "EURUSD");
    EXPECT_EQ(account["ok"], true);  // the page keeps only a snapshot marked ok
}

TEST_F(ServeTest, ARigStartsOverTheHostsBarsAndAProposalIsConfirmedAsItsSender) {
    ServeHost host(data);
    Stream stream(host);
    ASSERT_TRUE(host.get("/api/info").value().is_object());
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return !stream.frames("tick").empty(); }));
    // The script only counts bars and places no order, so the one position found later can come
    // only from the confirmed proposal.
    const std::string script =
        "export const meta = { name: \"Seen\" };\n"
        "export function onBar(ctx) { ctx.store.n = (ctx.store.n || 0) + 1; }\n";
    const json started = host.post("/api/desk", {{"cmd", "bot_start"},
                                                 {"bot", "seen.k3j4h5g6"},
                                                 {"name", "Seen"},
                                                 {"script", script},
                                                 {"symbol", "EURUSD"},
                                                 {"tf", 60},
                                                 {"level", "confirm"},
                                                 {"inputs", json::object()},
                                                 {"mandate", nullptr}})
                             .value();
    ASSERT_EQ(started["ok"], true) << started;
    EXPECT_EQ(started["level"], "confirm");
    const json state = host.post("/api/desk", {{"cmd", "state"}}).value();
    ASSERT_EQ(state["bots"].size(), 1u) << state;
    // The request names no language; the desk reports "js" for this script.
    EXPECT_EQ(state["bots"][0]["lang"], "js");
    EXPECT_EQ(state["bots"][0]["running"], true);
    // This level is why the assistant's order below turns into a proposal instead of a trade.
    EXPECT_EQ(state["agent"]["level"], "suggest");

    // The assistant's order waits; confirmed, it is placed in the assistant's name.
    // The first ticks may be of other symbols, or reach the stream before the desk: until the desk
    // has its first EURUSD quote it refuses with "no price", and nothing is proposed.
    json idea;
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
        // Repeating the order does no harm: a rejected one leaves nothing behind, and the loop
        // stops at the first that is not rejected, so only one proposal can be waiting.
        idea = host.post("/api/desk", market_buy({{"requester", "agent"}})).value();
        return idea["decision"] != "rejected";
    })) << idea;
    ASSERT_EQ(idea["decision"], "proposal") << idea;
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] {
        // The event's `id` is the same number as the reply's `proposal`, which lets the page match
        // the two.
        for (const auto& d : stream.frames("desk"))
            if (d["ev"] == "proposal" && d["id"] == idea["proposal"]) return true;
        return false;
    }));
    // The confirmation names no requester. The position must still carry "agent", taken from the
    // proposal.
    const json placed =
        host.post("/api/desk", {{"cmd", "confirm"}, {"proposal", idea["proposal"]}}).value();
    EXPECT_EQ(placed["decision"], "approved") << placed;
    const json after = host.post("/api/desk", {{"cmd", "state"}}).value();
    ASSERT_EQ(after["positions"].size(), 1u);
    EXPECT_EQ(after["positions"][0]["requester"], "agent");
    // A confirmed proposal leaves the waiting list, so it cannot be confirmed a second time from
    // there.
    EXPECT_TRUE(after["proposals"].empty());

    EXPECT_EQ(host.post("/api/desk", {{"cmd", "bot_stop"}, {"bot", "seen.k3j4h5g6"}}).value()["ok"],
              true);
    EXPECT_EQ(host.post("/api/quit", json::object()).status, 200);
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(ServeTest, QuitAndSignalsLeaveNoEngineRunning) {
    // Each way of ending gets a new host on the same data folder; the previous one is gone at the
    // end of its round.
    for (const char* how : {"quit", "SIGTERM", "SIGINT"}) {
        ServeHost host(data);
        // Some call has to start the engine first, or there would be no desk whose end could be
        // checked.
        ASSERT_TRUE(host.get("/api/account").value().is_object()) << how;
        const auto desks = engine_children(host.child.pid);
        ASSERT_EQ(desks.size(), 1u) << how;
        if (std::string(how) == "quit") {
            // The answer must arrive in full although the host is about to exit.
            EXPECT_EQ(host.post("/api/quit", json::object()).body, R"({"ok":true})");
        } else {
            ::kill(host.child.pid, std::string(how) == "SIGTERM" ? SIGTERM : SIGINT);
        }
        // Exit code 0 after a signal means that the host caught it and shut down in order; a
        // process killed by the signal would not report that.
        EXPECT_EQ(host.wait_exit(), 0) << how;
        EXPECT_TRUE(process_gone(desks[0])) << how;  // neither running nor left as a zombie
    }
}

TEST_F(ServeTest, TheMainWindowsDestructionStopsTheDeskAndTheNextCallStartsAFreshEngine) {
    // The App runs inside the test process here, so the data folder and the engine's path are
    // given through this process's own environment. They must be set before the first call, which
    // starts the engine.
    ScopedEnv dir("TOVIK_MARKETS_DATA", data.c_str());
    ScopedEnv cli("TOVIK_CLI", (std::string(TOVIK_BUILD_DIR) + "/tovik").c_str());
    tovik::app::App app;
    // Gives -1 without an engine or without a desk, and takes the markets lock before the desk
    // lock. The lambda's return type is deduced, which works because pid_t is an int like the -1.
    auto desk_pid = [&] {
        std::lock_guard g(app.markets.lock);
        if (!app.markets.engine) return -1;
        std::lock_guard d(app.markets.engine->desk_lock);
        return app.markets.engine->paper_desk ? app.markets.engine->paper_desk->child.pid : -1;
    };
    const auto info = tovik::host::host_blocking_call(app, "GET", "/api/info", nullptr);
    ASSERT_TRUE(info.resolved) << info.error;
    const pid_t first = desk_pid();
    ASSERT_GT(first, 0);
    tovik::app::shutdown_engine(app);
    EXPECT_TRUE(process_gone(first));
    // The engine is a child of the test itself, so its own process id is the parent to search
    // under.
    EXPECT_TRUE(engine_children(::getpid()).empty());

    // Any engine call may do the restart; this one asks for the account instead of the info.
    const auto next = tovik::host::host_blocking_call(app, "GET", "/api/account", nullptr);
    ASSERT_TRUE(next.resolved) << next.error;
    EXPECT_EQ(next.value["balance"], 10000);
    const pid_t second = desk_pid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    // The second engine is stopped by hand as well, so that its end can be checked while the test
    // is still running.
    tovik::app::shutdown_engine(app);
    EXPECT_TRUE(process_gone(second));
}

namespace {

TEST_F(ServeTest, ABodyNestedTooDeepIsRefusedBeforeItIsParsedAndTheHostStaysUp) {
    ServeHost host(data);
    // Far beyond the limit of 256 levels, yet well-formed: the depth alone must cause the refusal.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The same depth built from objects, since a check that counted only square brackets would let
    // it through.
    const std::string deep_object = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i)
            s += "{\"a\":";
        return s + "1" + std::string(100000, '}');
    }();
    // /api/quit is among the routes on purpose: a refused body must not trigger the action, and
    // the host has to be alive after the loop.
    for (const char* route : {"/api/desk", "/api/ui-state", "/api/backtest", "/api/sweep",
                              "/api/quit", "/api/accounts"}) {
        for (const std::string* body : {&deep, &deep_object}) {
            // The text is sent as it stands; post() takes a json value, which would first have to
            // be built at this depth.
            const Answer a = host.request(http::verb::post, route, *body);
            EXPECT_EQ(a.status, 400) << route;
            EXPECT_EQ(a.body, "the body nests deeper than 256 levels") << route;
        }
    }
    EXPECT_TRUE(host.alive());
    EXPECT_EQ(host.get("/api/about").status, 200);
}

}  // namespace

namespace {

TEST_F(ServeTest, AKilledDeskIsReplacedByOneRestoredFromTheSavedAccount) {
    ServeHost host(data);
    Stream stream(host);
    ASSERT_TRUE(host.get("/api/info").value().is_object());
    json first;
    // Orders are refused until the desk has a EURUSD quote. A refused order opens nothing, so
    // exactly one position exists when the loop ends.
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
        first = host.post("/api/desk", market_buy()).value();
        return first["ok"] == true;
    }));
    const auto desks = engine_children(host.child.pid);
    ASSERT_EQ(desks.size(), 1u);
    ::kill(desks[0], SIGKILL);
    // Waiting for the status event makes sure the host has noticed the death; otherwise the next
    // order might still be aimed at the old desk.
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] {
        for (const auto& d : stream.frames("desk"))
            if (d["ev"] == "status" && d["running"] == false) return true;
        return false;
    }));

    // The new desk needs its first quote (one feed step); sanitizer builds are slow to get there.
    json next;
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
        next = host.post("/api/desk", market_buy()).value();
        return next["ok"] == true;
    })) << next;
    // Ticket numbers go on from the saved account. A desk that began afresh could hand out the
    // first ticket again.
    EXPECT_GT(next["ticket"], first["ticket"]);
    // The account follows the desk's state line, which comes just after the reply.
    json account;
    // The result is not checked here, because the assertion below repeats the condition and prints
    // the account when it fails.
    within(std::chrono::seconds(5), [&] {
        account = host.get("/api/account").value();
        return account["positions"].size() == 2u;
    });
    ASSERT_EQ(account["positions"].size(), 2u) << account;
    // The position from before the kill comes first. SIGKILL left the old desk no chance to save
    // on exit, so it must have been on disk already.
    EXPECT_EQ(account["positions"][0]["ticket"], first["ticket"]);
    // Reaped, not left a zombie: the watch reaps it just after the swap, which an order may beat.
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return process_gone(desks[0]); }));
    // Exactly one child with another process id: the desk was replaced, not doubled.
    const auto now = engine_children(host.child.pid);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], desks[0]);
}

}  // namespace
