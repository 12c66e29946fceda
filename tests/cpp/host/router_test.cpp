/*
 * Drives host_blocking_call on an App whose engine is faked and checks what the market routes
 * answer. The first call starts the engine, later calls share it until shutdown_engine ends it,
 * and events meant for the main window are unpacked into the fixture's recorder. A test that looks
 * at the desk process or its command log therefore has to make a call first. The last two tests
 * check the string helpers for query parameters and broker symbols without any engine.
 */
#include <chrono>
#include <future>
#include <thread>

#include "fixture.hpp"
#include "host/router.hpp"
#include "state/app.hpp"

using namespace tovik::host;
using namespace hosttest;
using tovik::app::Reply;

namespace {

struct RouterTest : FakeEngineTest {
    tovik::app::App app;
    RouterTest() {
        // Only market events for the main window are recorded, split into their type and data. The
        // lambda holds its own copy of the emitter.
        app.shell.emit = [sink = events.emitter()](const std::string& window,
                                                   const std::string& event, const json& p) {
            if (window == "main" && event == "markets:event") sink(p["type"], p["data"]);
        };
    }
    // Runs before `app` and the base fixture's members are destroyed, so the engine stops while
    // the event recorder it emits into still exists.
    ~RouterTest() override { tovik::app::shutdown_engine(app); }
    Reply call(const std::string& method, const std::string& path, const json& body = nullptr) {
        return host_blocking_call(app, method, path, body);
    }
    // Gives -1 both without an engine and with an engine that has no desk. The markets lock is
    // taken before the desk lock; both are held while the pid is read, so the desk cannot be
    // swapped in between.
    pid_t desk_pid() {
        std::lock_guard g(app.markets.lock);
        if (!app.markets.engine) return -1;
        std::lock_guard d(app.markets.engine->desk_lock);
        return app.markets.engine->paper_desk ? app.markets.engine->paper_desk->child.pid : -1;
    }
};

}  // namespace

TEST_F(RouterTest, InfoInSampleMode) {
    const Reply r = call("GET", "/api/info");
    ASSERT_TRUE(r.resolved) << r.error;
    const json& info = r.value;
    EXPECT_EQ(info["mode"], "sample");
    EXPECT_EQ(info["label"], "SAMPLE DATA (synthetic, not market prices)");
    ASSERT_EQ(info["symbols"].size(), 4u);
    EXPECT_EQ(info["symbols"][0]["name"], "EURUSD");
    ASSERT_EQ(info["quotes"].size(), 4u);
    for (const auto& q : info["quotes"])
        EXPECT_TRUE(q.contains("day_open") && q["bid"].is_number()) << q;
    // The whole object is compared, so an added or missing key fails too.
    EXPECT_EQ(info["status"], json({{"terminal_up", false},
                                    {"algo_trading", false},
                                    {"account_match", false},
                                    {"login", nullptr},
                                    {"demo", false},
                                    {"sample", true}}));
    EXPECT_EQ(info["timeframes"], json({"M1", "M5", "M15", "M30", "H1", "H4", "D1"}));
    EXPECT_EQ(info["ai"], false);
    EXPECT_FALSE(info.contains("account"));
    // The key is set with the engine already running: `ai` is worked out on each call, not once at
    // the start.
    app.state.gateway_key.set("key");
    EXPECT_EQ(call("GET", "/api/info").value["ai"], true);
}

TEST_F(RouterTest, BarsOnTheSampleMarket) {
    for (const char* tf : {"M1", "M5", "M15", "M30", "H1", "H4", "D1"}) {
        // The unknown parameter `x` must not disturb the answer.
        const Reply r = call("GET", std::string("/api/bars?symbol=EURUSD&tf=") + tf + "&x=1");
        ASSERT_TRUE(r.resolved) << tf << ": " << r.error;
        EXPECT_FALSE(r.value["bars"].empty()) << tf;
        // Without `before` the answer holds the bars alone; `more` comes only with paging, as the
        // `before=x` case shows.
        EXPECT_EQ(r.value.size(), 1u);
        EXPECT_EQ(r.value["bars"][0].size(), 7u);
    }
    EXPECT_EQ(call("GET", "/api/bars?symbol=EURUSD").value["bars"][1][0].get<double>() -
                  call("GET", "/api/bars?symbol=EURUSD").value["bars"][0][0].get<double>(),
              900);  // M15 without `tf`
    // Nothing is saved on the sample market: the cache read is empty, even for a name it lacks.
    for (const char* q : {"symbol=EURUSD&tf=M1&only=cache", "symbol=NOPE&only=cache"})
        EXPECT_EQ(call("GET", std::string("/api/bars?") + q).value, json({{"bars", json::array()}}))
            << q;
    EXPECT_EQ(call("GET", "/api/bars?symbol=EURUSD&tf=M1&only=fresh").value["bars"].size(), 5000u);
    // A `before` that is no number resolves to an empty last page instead of an error.
    EXPECT_EQ(call("GET", "/api/bars?symbol=EURUSD&before=x").value,
              json({{"bars", json::array()}, {"more", false}}));
    // %55 decodes to U, so EURUSD is asked for and only the timeframe is wrong.
    EXPECT_EQ(call("GET", "/api/bars?symbol=EUR%55SD&tf=W1").error, "unknown timeframe W1");
    // A plus sign decodes to a space, and the error shows the decoded name.
    EXPECT_EQ(call("GET", "/api/bars?symbol=EUR+USD").error, "unknown symbol EUR USD");
}

TEST_F(RouterTest, AccountAndAccountsShowThePaperDesk) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // first call starts the engine and its registry.
    std::ofstream(data / "accounts.json")
        << R"({"active":"mt5-5","accounts":[{"id":"mt5-5","label":"Five","login":5,"x":1}],"autostart":["mt5-5",3]})";
    const Reply account = call("GET", "/api/account");
    ASSERT_TRUE(account.resolved) << account.error;
    EXPECT_EQ(account.value["balance"], 10000);  // the paper desk's: the account is not connected
    const Reply list = call("GET", "/api/accounts");
    EXPECT_EQ(list.value["active"], "mt5-5");
    // The 3 in the file's autostart list is not a string and is dropped.
    EXPECT_EQ(list.value["autostart"], json({"mt5-5"}));
    EXPECT_EQ(list.value["demo"], json({{"balance", 10000}, {"equity", 10000}, {"positions", 1}}));
    // Autostart set the account going; without a terminal its connect may still be on its way or
    // have ended, never connected.
    EXPECT_GT(
        tovik::accounts::find_account(*app.markets.engine->registry, "mt5-5")->generation.load(),
        0u);
    const std::string word = list.value["accounts"][0]["status"];
    EXPECT_TRUE(word == "closed" || word == "starting" || word == "stopped") << word;
}

TEST_F(RouterTest, UnmatchedCallsAreRejectedWithTheExactPath) {
    struct Case {
        const char* method;
        const char* path;
    } cases[] = {{"get", "/api/info"},  {"PUT", "/api/info"},   {"GET", "/api/desk"},
                 {"POST", "/api/info"}, {"GET", "/api/Info"},   {"GET", "/api/example?x=1"},
                 {"GET", "/api/info/"}, {"POST", "/api/checks"}};
    // Method and path must match exactly: case, a trailing slash or the wrong method for a known
    // path all miss. The error names the path without its query, so "/api/example?x=1" is reported
    // as "/api/example".
    for (const auto& c : cases) {
        const Reply r = call(c.method, c.path);
        EXPECT_FALSE(r.resolved);
        EXPECT_EQ(r.error, std::string("unknown call ") + c.method + " " +
                               std::string(tovik::app::exact_path(c.path)));
    }
}

TEST_F(RouterTest, DeskCallsReachThePaperDeskAndItsEventsThePage) {
    // The fake desk gives back the text in `line` as output of its own. A state line reaches the
    // page as an "account" event that holds only the inner state object.
    const Reply r = call("POST", "/api/desk",
                         {{"cmd", "history"}, {"line", R"({"ev":"state","state":{"equity":3}})"}});
    ASSERT_TRUE(r.resolved) << r.error;
    EXPECT_EQ(r.value["echo"]["cmd"], "history");
    ASSERT_TRUE(eventually([&] { return !events.of("account").empty(); }));
    EXPECT_EQ(events.of("account")[0], json({{"equity", 3}}));
    ASSERT_TRUE(eventually([&] { return events.of("tick").size() >= 2; }));  // the feed runs
}

TEST_F(RouterTest, FirstCallsAtOnceStartOneEngineAndAShutdownLetsTheNextCallStartAnew) {
    std::vector<std::future<Reply>> calls;
    // std::launch::async forces real threads; a deferred call would run only in get(), one after
    // the other, and never race for the start.
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return call("GET", "/api/info"); }));
    for (auto& c : calls)
        EXPECT_TRUE(c.get().resolved);
    // Each desk start logs one "symbols" command, so the count tells how many desks were started.
    EXPECT_EQ(desk_commands("symbols").size(), 1u);
    const pid_t first = desk_pid();
    ASSERT_GT(first, 0);

    // The main window's destruction.
    tovik::app::shutdown_engine(app);
    // Signal 0 still succeeds on a zombie, so ESRCH shows that the desk was reaped as well as
    // ended.
    EXPECT_TRUE(::kill(first, 0) != 0 && errno == ESRCH);
    EXPECT_EQ(desk_pid(), -1);

    EXPECT_TRUE(call("GET", "/api/account").resolved);
    const pid_t second = desk_pid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(desk_commands("symbols").size(), 2u);
}

TEST_F(RouterTest, AFailedStartRejectsTheCallAndTheNextOneTriesAgain) {
    {
        // The variable is set only within this block, so the retry below meets an engine that
        // works.
        ScopedEnv fail("TOVIK_TEST_FAKE_SAMPLE_FAIL", "no seed");
        EXPECT_EQ(call("GET", "/api/info").error, "sample-bars failed: no seed");
    }
    EXPECT_TRUE(call("GET", "/api/info").resolved);
}

TEST(RouterHelpers, QueryParam) {
    EXPECT_EQ(query_param("/api/bars?symbol=EURUSD&tf=H1", "tf"), "H1");
    // The value runs from the first equals sign, so it may contain another one.
    EXPECT_EQ(query_param("/api/bars?a&tf=x=y&tf=2", "tf"), "x=y");  // the first piece wins
    // %zz is not a hex escape and stays as it stands.
    EXPECT_EQ(query_param("/api/bars?tf=a+b%2Fc%zz", "tf"), "a b/c%zz");
    EXPECT_EQ(query_param("/api/bars?TF=1", "tf"), std::nullopt);
    EXPECT_EQ(query_param("/api/bars", "tf"), std::nullopt);
    // A name without an equals sign counts as absent, while "tf=" below is present with an empty
    // value.
    EXPECT_EQ(query_param("/api/bars?tf", "tf"), std::nullopt);
    EXPECT_EQ(query_param("/api/bars?tf=", "tf"), "");
}

TEST(RouterHelpers, ResolveBrokerSymbol) {
    struct Case {
        const char* name;
        json list;
        std::optional<std::string> expect;
    } cases[] = {
        {"EURUSD", {"EURUSD.m", "EURUSDmicro"}, "EURUSD.m"},
        {"EURUSDm#", {"EURUSD.pro"}, "EURUSD.pro"},
        {"XAUUSD", {"XAUUSD.pro", "XAUUSDx"}, "XAUUSDx"},
        {"EURUSD", {"EURUSDmicro", "EURUSD"}, "EURUSD"},
        {"eurusd", {"EURUSD"}, std::nullopt},
        {"eurusd", {1, "eurusd"}, "eurusd"},
        {"EU", {"EURUSD"}, std::nullopt},
        {"GBPUSD", {"GBPUSD.ecn1"}, std::nullopt},  // five longer than the base
        {"GBPUSD", {"GBPUSD.ab", "GBPUSD.cd"}, "GBPUSD.ab"},
        {"GBPUSD", "GBPUSD", std::nullopt},
    };
    // An exact name wins wherever it stands in the list. Otherwise a suffix of up to four
    // characters is accepted and the shorter one wins: XAUUSDx (one extra) beats XAUUSD.pro (four
    // extra), and of two equally long ones the first is taken. Case counts, entries that are not
    // strings are skipped, and a list that is not an array gives nothing.
    for (const auto& c : cases)
        EXPECT_EQ(resolve_broker_symbol(c.name, c.list), c.expect) << c.name << " " << c.list;
}
