// Trading on a simulated live account through the real host's loopback transport: the host, its
// account desk and the bridge with its simulated terminal, as the page drives them.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "host/host.hpp"
#include "host/strategy_jobs.hpp"
#include "serve_client.hpp"

using namespace serve;

namespace {

// Gives each test an emptied data folder, a folder for the simulated terminal and a script file
// that decides how its next orders end. A host takes part in this only if it is started with
// env(), which carries the script's path to it.
struct ServeTrading : ::testing::Test {
    // The process id keeps two runs of the test binary apart. Tests within one process get the
    // same path, so SetUp clears it before use as well as TearDown after.
    fs::path data = fs::temp_directory_path() / ("serve-trading-" + std::to_string(::getpid()));
    fs::path sim = data / "test-terminal" / "Fake Broker MT5";
    fs::path script = data / "terminal-script.json";
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"MT5D_FAKE", "1"},
                {"MT5D_FAKE_TICK_MS", "100"},
                {"MT5D_FAKE_SCRIPT", script.string()},
                {"XDG_RUNTIME_DIR", "/nonexistent"}};
    }
    void SetUp() override {
        serve::remove_data_folder(data);
        // A skip here keeps the test body from running, but TearDown still runs and removes the
        // folder.
        if (!fs::exists(std::string(TOVIK_BUILD_DIR) + "/tovik")) GTEST_SKIP() << "no engine built";
        fs::create_directories(data);
    }
    void TearDown() override { serve::remove_data_folder(data); }

    // The next order outcomes of the simulated terminal; each call's file differs, so the
    // terminal reads it again even when the outcomes repeat.
    void script_orders(const std::vector<std::string>& outcomes) {
        // The script is written beside its final place and renamed over it, so a reader finds
        // either the old outcomes or the whole new ones. The temporary stream closes at the end of
        // its statement, before the rename.
        const fs::path tmp = script.string() + ".tmp";
        // The first call with "requote" writes {"n":1,"orders":["requote"]}; the same outcome
        // again gets "n":2.
        std::ofstream(tmp) << json({{"orders", outcomes}, {"n", ++scripts}}).dump();
        fs::rename(tmp, script);
    }
    int scripts = 0;

    // What the simulated terminal holds for the login, as it wrote it last.
    json terminal_state(int login) const {
        std::ifstream in(sim / "tovik-fake-terminal.json");
        // Parsing without exceptions turns an absent or broken file into a value that is no
        // object. That and an unknown login both come back as null, so callers check is_object()
        // first.
        const json doc = json::parse(in, nullptr, false);
        return doc.is_object() ? doc.value(std::to_string(login), json()) : json();
    }
};

json market_order(const std::string& symbol, const std::string& side, double volume) {
    return {{"cmd", "order"},   {"symbol", symbol}, {"side", side}, {"kind", "market"},
            {"volume", volume}, {"sl", nullptr},    {"tp", nullptr}};
}

// The open positions of the active account, by ticket.
std::vector<json> positions_with(ServeHost& host, const json& ticket) {
    // Returns the matches rather than a yes or no, so a caller can insist on exactly one and would
    // notice a ticket listed twice. A null ticket would match positions that carry none.
    std::vector<json> out;
    const json snap = host.get("/api/account").value();
    if (snap.is_object() && snap.contains("positions") && snap["positions"].is_array())
        for (const auto& p : snap["positions"])
            if (p.value("ticket", json()) == ticket) out.push_back(p);
    return out;
}

// Adds the simulated account, waits until it is connected, selects it and waits for a quote.
void connect_and_select(ServeHost& host, const fs::path& sim, const std::string& login) {
    // The id the host is expected to give: login "31337" becomes "mt5-31337". The whole reply to
    // the add is compared with it.
    const std::string id = "mt5-" + login;
    const json added = host.post("/api/accounts/add", {{"login", login},
                                                       {"server", "Fake-Demo"},
                                                       {"terminal", sim.string()},
                                                       {"copy", false}})
                           .value();
    // A failed ASSERT leaves only this helper, not the test that called it, which is why callers
    // look at HasFatalFailure() right afterwards.
    ASSERT_EQ(added, json({{"ok", true}, {"id", id}}));
    ASSERT_TRUE(within(std::chrono::seconds(45), [&] {
        return account_of(host, id)["status"] == "connected";
    })) << account_of(host, id);
    ASSERT_EQ(host.post("/api/accounts/select", {{"id", id}}).value().value("ok", false), true);
    ASSERT_EQ(host.get("/api/info").value()["mode"], "mt5");
    // Check 4 wants a quote of the market.
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
        // The info is fetched anew on each try, and the wait ends only on a quote for EURUSDm, the
        // symbol the orders below use.
        const json info = host.get("/api/info").value();
        for (const auto& q : info["quotes"])
            if (q["symbol"] == "EURUSDm") return true;
        return false;
    }));
}

std::size_t position_count(ServeHost& host) {
    const json positions = host.get("/api/account").value()["positions"];
    // Anything but a list counts as no positions, so a snapshot without them reads as zero instead
    // of throwing.
    return positions.is_array() ? positions.size() : 0;
}

}  // namespace

TEST_F(ServeTrading, AnAddedAccountTradesWithTheTerminalsTicketsAndWords) {
    ServeHost host(data, env());
    ASSERT_GT(host.port, 0) << host.banner;
    connect_and_select(host, sim, "31337");
    if (HasFatalFailure()) return;

    // No script has been written yet in this test, so this order shows what the terminal does by
    // default: it fills.
    const json filled = host.post("/api/desk", market_order("EURUSDm", "buy", 0.1)).value();
    ASSERT_EQ(filled["ok"], true) << filled;
    EXPECT_EQ(filled["decision"], "approved");
    ASSERT_TRUE(filled["ticket"].is_number_integer()) << filled;
    EXPECT_EQ(filled["ticket"], filled["terminal"]["order"]);
    // The position may reach the account snapshot later than the order's reply, so it is polled
    // for. The check uses the ticket from the reply, which ties the position to this very order.
    EXPECT_TRUE(within(std::chrono::seconds(2), [&] {
        return positions_with(host, filled["ticket"]).size() == 1;
    })) << host.get("/api/account").body;
    const json position = positions_with(host, filled["ticket"]).at(0);
    EXPECT_EQ(position["symbol"], "EURUSDm");
    EXPECT_EQ(position["side"], "buy");

    // The terminal's refusals come back in its own words; nothing opens.
    struct Row {
        // The word put in the script, and below it the exact text expected both as the reply's
        // error and as the terminal's comment.
        const char* outcome;
        const char* error;
    } rows[] = {{"requote", "Requote"}, {"reject", "Request rejected"}};
    for (const auto& row : rows) {
        script_orders({row.outcome});
        // Counted afresh for each row, so the comparison holds whatever is already open, such as
        // the buy above.
        const std::size_t before = position_count(host);
        const json refused = host.post("/api/desk", market_order("EURUSDm", "sell", 0.2)).value();
        EXPECT_EQ(refused["ok"], false) << refused;
        EXPECT_EQ(refused["decision"], "refused") << refused;
        EXPECT_EQ(refused["error"], row.error) << refused;
        EXPECT_EQ(refused["terminal"]["comment"], row.error) << refused;
        // A sync after the refusal shows the same positions as before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        // That nothing opens can't be polled for, since the count is right from the start; it has
        // to be read after a fixed pause.
        EXPECT_EQ(position_count(host), before);
    }
}

// Trades both directions of the cross with stop and target at the same distance, two ATRs. The
// input named fast is the one the sweep below varies, and its default of 5 is one of the swept
// values.
const char* kCross =
    "strategy \"Cross\" (risk: 1%)\ninput fast = 5\ninput slow = 20\non bar:\n"
    "  a = atr(14)\n  if ema(close, fast) crosses above ema(close, slow):\n"
    "    buy stop: a * 2, target: a * 2\n"
    "  if ema(close, fast) crosses below ema(close, slow):\n"
    "    sell stop: a * 2, target: a * 2\n";

// The engine's report of a backtest of the bars written to a bars file, run by the test itself.
json backtest_of_file(const fs::path& dir, const json& request, const json& spec,
                      const tovik::BarList& bars, const tovik::BarList* minutes) {
    const fs::path script = dir / "s.tvk", csv = dir / "b.csv", sub = dir / "m1.csv";
    // Each stream is a temporary that closes with its statement, so the files are complete before
    // the engine opens them. A later call overwrites them.
    std::ofstream(script) << request["script"].get<std::string>();
    std::ofstream(csv) << tovik::host::bars_csv(bars);
    if (minutes) std::ofstream(sub) << tovik::host::bars_csv(*minutes);
    std::vector<std::string> args = {"backtest", script.string()};
    auto flags = tovik::host::backtest_flags(
        request, spec, 900, csv.string(),
        minutes ? std::optional<std::string>(sub.string()) : std::nullopt);
    args.insert(args.end(), flags.begin(), flags.end());
    auto run = tovik::host::run_engine_cli(std::string(TOVIK_BUILD_DIR) + "/tovik", args);
    // A failed run gives null and unreadable output gives a discarded value; the caller's
    // is_object() check catches both.
    if (!run || run.value->code != 0) return json();
    return json::parse(run.value->stdout_text, nullptr, false);
}

// Turns the host's rows into bars by column position, seven numbers a row with the time first. A
// null or text cell throws and so fails the test.
tovik::BarList bars_of(const json& rows) {
    tovik::BarList out;
    for (const auto& r : rows)
        out.push_back({r[0].get<double>(), r[1].get<double>(), r[2].get<double>(),
                       r[3].get<double>(), r[4].get<double>(), r[5].get<double>(),
                       r[6].get<double>()});
    return out;
}

// A backtest on the connected account runs on the broker's own history: the same trades, one
// for one, as the engine makes of those bars from a file, with the one-minute bars for the
// modelled fills.
TEST_F(ServeTrading, ABacktestOnTheAccountTradesAsTheBrokersBarsFromAFileDo) {
    // Jobs need a runtime folder of their own.
    const fs::path runtime = data / "run";
    // The folder has to exist, open to its owner alone, before the host starts with it; env()
    // names a path that doesn't exist.
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    auto with_runtime = env();
    for (auto& [name, value] : with_runtime)
        if (name == "XDG_RUNTIME_DIR") value = runtime.string();
    ServeHost host(data, with_runtime);
    ASSERT_GT(host.port, 0) << host.banner;
    connect_and_select(host, sim, "31337");
    if (HasFatalFailure()) return;
    json spec;
    // Waits until the account lists the symbol and keeps its spec, which stays null until then.
    // The run from a file is given the same spec, so differing contract terms can't cause
    // differing trades.
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
        const json info = host.get("/api/info").value();
        for (const auto& s : info["symbols"])
            if (s.is_object() && s.value("name", "") == "EURUSDm") spec = s;
        return spec.is_object();
    })) << host.get("/api/info").body;

    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Rounds down to a quarter hour, the start of an M15 bar: 1,700,000,000 leaves a remainder of
    // 800 and gives 1,699,999,200.
    const double quarter = static_cast<double>(now - now % 900);
    // The range ends 1000 bars in the past, so no bar in it is still forming and repeated requests
    // see the same history.
    const double from = quarter - 3000 * 900, to = quarter - 1000 * 900;
    const json range = host.post("/api/bars_range",
                                 {{"symbol", "EURUSDm"}, {"tf", "M15"}, {"from", from}, {"to", to}})
                           .value();
    ASSERT_EQ(range["ok"], true) << range;
    const tovik::BarList bars = bars_of(range["bars"]);
    // From 3000 to 1000 bars back is 2000 steps, and both ends count, hence 2001. The exact count
    // also shows that the history has no gaps.
    ASSERT_EQ(bars.size(), 2001u);
    EXPECT_EQ(bars.front().time, from);
    EXPECT_EQ(bars.back().time, to);

    for (const char* model : {"ohlc", "m1"}) {
        const json request = {{"script", kCross},
                              {"symbol", "EURUSDm"},
                              {"tf", "M15"},
                              {"settings", {{"from", from}, {"to", to}, {"model", model}}}};
        const json live = host.post("/api/backtest", request).value();
        ASSERT_EQ(live["ok"], true) << live;
        const json& report = live["report"];
        EXPECT_EQ(report["data"], "broker");
        EXPECT_EQ(report["bars_used"], 2001);
        tovik::BarList minutes;
        if (std::string(model) == "m1") {
            // The last M15 bar opens at to, and its last minute opens 14 minutes later, at to +
            // 840. Stopping at to would leave that bar with one minute of its fifteen; with all of
            // them there are 2001 * 15 = 30,015.
            const json m1 = host.post("/api/bars_range", {{"symbol", "EURUSDm"},
                                                          {"tf", "M1"},
                                                          {"from", from},
                                                          {"to", to + 900 - 60}})
                                .value();
            ASSERT_EQ(m1["ok"], true);
            minutes = bars_of(m1["bars"]);
            ASSERT_EQ(minutes.size(), 2001u * 15);
        }
        const json file = backtest_of_file(data, request, spec, bars,
                                           std::string(model) == "m1" ? &minutes : nullptr);
        ASSERT_TRUE(file.is_object()) << model;
        // Without a fair number of trades the comparison below could pass on two empty lists.
        ASSERT_GT(file["trades"].size(), 10u) << model;
        EXPECT_EQ(report["trades"], file["trades"]) << model;
        EXPECT_EQ(report["stats"], file["stats"]) << model;
    }

    const json sweep = host.post("/api/sweep", {{"script", kCross},
                                                {"symbol", "EURUSDm"},
                                                {"tf", "M15"},
                                                {"settings", {{"from", from}, {"to", to}}},
                                                {"input", "fast"},
                                                {"values", {3, 5}}})
                           .value();
    ASSERT_EQ(sweep["ok"], true) << sweep;
    EXPECT_EQ(sweep["sample"], nullptr);
    // Point 1 belongs to the second value, 5, which is the script's own default for fast. It must
    // therefore equal a plain backtest of the unchanged script with the same settings.
    EXPECT_EQ(sweep["points"][1]["stats"],
              host.post("/api/backtest", {{"script", kCross},
                                          {"symbol", "EURUSDm"},
                                          {"tf", "M15"},
                                          {"settings", {{"from", from}, {"to", to}}}})
                  .value()["report"]["stats"]);
    // The account lists EURUSDm, and the name without its suffix is refused rather than matched to
    // it.
    EXPECT_EQ(
        host.post("/api/backtest", {{"script", kCross}, {"symbol", "EURUSD"}}).value()["error"],
        "EURUSD is not a market on this account. Pick one from the Market list.");
}

// The terminal goes away before the fill or after it, or stops answering mid-order: the page hears
// "unknown", and once the account is back the terminal holds the order exactly once if it filled
// it and never otherwise; nothing sends it again.
TEST_F(ServeTrading, AnUnansweredOrderIsUnknownAndNeverSentTwice) {
    auto slow_waits = env();
    slow_waits.emplace_back("TOVIK_TEST_WAIT_MS_PER_S", "300");  // the 15 s waits take 4.5 s
    ServeHost host(data, slow_waits);
    ASSERT_GT(host.port, 0) << host.banner;
    connect_and_select(host, sim, "4242");
    if (HasFatalFailure()) return;

    // Each row says whether the terminal executes the order and whether the link drops. In
    // exit_after the order is filled though its reply is lost, so a second send would open a
    // second position.
    struct Row {
        const char* outcome;
        bool fills;
        bool link_ends;
    } rows[] = {{"exit_before", false, true}, {"exit_after", true, true}, {"hang", false, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.outcome);
        const std::size_t before = position_count(host);
        script_orders({row.outcome});
        const json reply = host.post("/api/desk", market_order("EURUSDm", "buy", 0.1)).value();
        EXPECT_EQ(reply["ok"], false) << reply;
        EXPECT_EQ(reply["decision"], "unknown") << reply;
        EXPECT_TRUE(reply["error"].is_string() && !reply["error"].empty()) << reply;
        if (row.link_ends) {
            // The stop must be seen before reconnecting. Otherwise the wait for "connected"
            // further down could be satisfied by the status from before the link ended.
            ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
                return account_of(host, "mt5-4242")["status"] == "stopped";
            })) << account_of(host, "mt5-4242");
            ASSERT_EQ(host.post("/api/accounts/reconnect", {{"id", "mt5-4242"}}).value()["ok"],
                      true);
            ASSERT_TRUE(within(std::chrono::seconds(45), [&] {
                return account_of(host, "mt5-4242")["status"] == "connected";
            })) << account_of(host, "mt5-4242");
        }
        // Only exit_after adds a position. From an empty account the three rows expect 0, 1 and 1.
        const std::size_t expected = before + (row.fills ? 1 : 0);
        EXPECT_TRUE(within(std::chrono::seconds(5), [&] {
            return position_count(host) == expected;
        })) << host.get("/api/account").body;
        // Several syncs later it still stands: nothing re-sent the order.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        // Where nothing fills, the wait above is met at once, so this later count is the one that
        // would reveal a resend.
        EXPECT_EQ(position_count(host), expected);
    }
    // The terminal's own record: one opening deal per executed nonce, none twice.
    const json state = terminal_state(4242);
    ASSERT_TRUE(state.is_object());
    std::map<std::int64_t, int> openings;
    for (const auto& d : state["deals"])
        if (d["entry"] == "in") ++openings[d["nonce"].get<std::int64_t>()];
    // One of the three orders was filled, so one nonce may have an opening deal. A resend under a
    // new nonce would make this 2; one under the same nonce would show in the count per nonce
    // below.
    EXPECT_EQ(openings.size(), 1u) << state["deals"];
    for (const auto& [nonce, n] : openings)
        EXPECT_EQ(n, 1) << nonce;
    // insert() reports false for a value already in the set, so a nonce recorded twice fails here
    // even if it led to no deal.
    std::set<std::int64_t> nonces;
    for (const auto& n : state["nonces"])
        EXPECT_TRUE(nonces.insert(n.get<std::int64_t>()).second) << state["nonces"];
}

namespace {

// The host's children, read from the host's own task list.
std::vector<pid_t> children_pids(pid_t host) {
    std::vector<pid_t> out;
    std::error_code ec;
    // Linux lists children under the thread that started them, so all threads of the host are
    // read. If the process is gone, the error code makes the loop empty instead of throwing.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(host) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;)
            out.push_back(pid);
    }
    return out;
}

// A zombie counts as ended: it no longer runs and only waits for its parent to collect it. A
// missing stat file leaves the line empty, which means gone.
bool gone_or_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the process name in parentheses, and that name may itself hold
    // parentheses or spaces. In "812 (a) b) Z 1" only the last ")" leads to the Z, two characters
    // on.
    const auto close = line.rfind(')');
    return line.empty() || close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

}  // namespace

// kill -9 of the host while it syncs, reads bars and saves its accounts: every file it keeps
// still parses, and nothing it started outlives it.
TEST_F(ServeTrading, AKilledHostLeavesWholeFilesAndNoChildren) {
    fs::create_directories(sim);
    std::ofstream(sim / "terminal64.exe");
    const json rec = {{"id", "mt5-5150"},        {"login", 5150}, {"server", "Fake-Demo"},
                      {"broker", "Fake Broker"}, {"fake", true},  {"label", "Sim"},
                      {"terminal", sim.string()}};
    // Written before the first host starts, so the account is already known and marked for
    // autostart without going through the add request.
    std::ofstream(data / "accounts.json")
        << json({{"active", "mt5-5150"}, {"accounts", {rec}}, {"autostart", {"mt5-5150"}}}).dump();
    // The seed differs between processes, so repeated runs kill the host at different moments.
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    const char* frames[] = {"M1", "M5", "H1", "D1"};
    std::size_t caches_seen = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<pid_t> children;
        {
            // The host lives only in this block, while the data folder stays. Each later round
            // therefore starts from the files the previous kill left behind.
            ServeHost host(data, env());
            ASSERT_GT(host.port, 0) << host.banner;
            ASSERT_EQ(host.get("/api/accounts").status, 200);  // starts the autostart account
            ASSERT_TRUE(within(std::chrono::seconds(45), [&] {
                return account_of(host, "mt5-5150")["status"] == "connected";
            })) << account_of(host, "mt5-5150");
            std::atomic<bool> stop{false};
            // Each pass reads recent bars, reads an older page and saves the autostart list, so
            // the kill can land in different kinds of work. The thread borrows host and stop by
            // reference and must be joined before they go; no ASSERT may return in between.
            std::thread reads([&] {
                for (int i = 0; !stop; ++i) {
                    try {
                        const std::string tf = frames[i % 4];
                        host.get("/api/bars?symbol=EURUSDm&tf=" + tf);
                        // The page's end moves on by an hour each pass, from 1,700,000,000 to
                        // 1,700,003,600 and so on, so the requests keep differing.
                        host.get("/api/bars?symbol=XAUUSDm&tf=" + tf + "&before=" +
                                 std::to_string(1'700'000'000 + i * 3600) + "&count=500");
                        host.post("/api/accounts/autostart", {{"ids", {"mt5-5150"}}});
                    } catch (const std::exception&) {
                        return;  // the host is gone
                    }
                }
            });
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1500)(random)));
            // Must come before the kill: afterwards the host's task list is gone and its children
            // have another parent.
            children = children_pids(host.child.pid);
            ::kill(host.child.pid, SIGKILL);
            host.wait_exit();
            // Ends the reader even if none of its requests threw.
            stop = true;
            reads.join();
        }
        // An empty list would let the loop below pass without checking a single process.
        EXPECT_FALSE(children.empty());
        for (const pid_t pid : children)
            EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return gone_or_zombie(pid); }))
                << "child " << pid << " outlived the host";
        const json accounts = json::parse(std::ifstream(data / "accounts.json"), nullptr, false);
        ASSERT_TRUE(accounts.is_object());
        EXPECT_EQ(accounts["accounts"].size(), 1u);
        std::error_code ec;
        // A missing cache folder gives an empty walk, since a round may be killed before anything
        // is cached. Files with other endings are passed over; the total after the last round
        // makes sure some were checked.
        for (const auto& e : fs::recursive_directory_iterator(data / "cache", ec)) {
            if (e.path().extension() != ".json") continue;
            const json bars = json::parse(std::ifstream(e.path()), nullptr, false);
            EXPECT_TRUE(bars.is_array()) << e.path();
            ++caches_seen;
        }
    }
    EXPECT_GT(caches_seen, 0u);  // the reads did reach the cache
}
