#include <sys/wait.h>

#include <algorithm>
#include <future>

#include "fixture.hpp"

using namespace tovik::host;
using namespace hosttest;

namespace {

bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

pid_t desk_pid(Engine& engine) {
    std::lock_guard g(engine.desk_lock);
    return engine.paper_desk ? engine.paper_desk->child.pid : -1;
}

}  // namespace

using PaperDeskTest = FakeEngineTest;

// The first quotes go to the desk before the state is asked for, so an order placed as soon as
// the host serves has its price.
TEST_F(PaperDeskTest, StartSendsSymbolsRestoreQuotesAndStateAndKeepsTheWholeStateReply) {
    auto engine = start();
    ASSERT_TRUE(engine);
    const auto lines = desk_lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0]["cmd"], "symbols");
    EXPECT_EQ(lines[0]["id"], 1);
    ASSERT_EQ(lines[0]["symbols"].size(), 4u);
    EXPECT_EQ(lines[0]["symbols"][3]["name"], "XAUUSD");
    EXPECT_EQ(lines[1], json({{"cmd", "restore"}, {"state", nullptr}, {"id", 2}}));
    const auto quotes = engine->quotes.get();
    for (std::size_t i = 2; i < 6; ++i) {
        EXPECT_EQ(lines[i]["cmd"], "quote");
        const json& q = quotes.at(lines[i]["symbol"].get<std::string>());
        EXPECT_EQ(lines[i]["bid"], q["bid"]);
        EXPECT_EQ(lines[i]["ask"], q["ask"]);
    }
    EXPECT_EQ(lines[6]["cmd"], "state");
    EXPECT_EQ(engine->desk_state.get()["re"], 3);  // the whole reply, `re` included
    EXPECT_EQ(engine->m1_bars.get().at("EURUSD").size(), 20000u);
    EXPECT_EQ(engine->quotes.get().size(), 4u);
    stop_engine_children(*engine);

    // Every start makes a new desk key.
    auto second = start();
    ASSERT_TRUE(second);
    stop_engine_children(*second);
    std::istringstream keys(read_text(data / "keys.log"));
    std::string k1, k2;
    keys >> k1 >> k2;
    EXPECT_EQ(k1.size(), 64u);
    EXPECT_EQ(k1.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(k1, k2);
}

TEST_F(PaperDeskTest, RepliesReachTheirOwnCallersInAnyOrder) {
    auto engine = start();
    ASSERT_TRUE(engine);
    // The desk holds the first reply back until it has answered the second.
    auto first = std::async(std::launch::async, [&] {
        return paper_desk_request(*engine, {{"cmd", "later"}});
    });
    ASSERT_TRUE(eventually([&] { return !desk_commands("later").empty(); }));
    const auto second = paper_desk_request(*engine, {{"cmd", "history"}, {"id", 999}});
    const auto one = first.get();
    ASSERT_TRUE(one.resolved && second.resolved) << one.error << second.error;
    EXPECT_EQ(one.value["later"], true);
    EXPECT_EQ(second.value["echo"]["cmd"], "history");
    EXPECT_EQ(second.value["re"].get<int>(),
              one.value["re"].get<int>() + 1);  // the page's id is replaced
    stop_engine_children(*engine);
}

TEST_F(PaperDeskTest, ATimedOutRequestGivesUpItsSlot) {
    auto engine = start();
    ASSERT_TRUE(engine);
    const auto r = paper_desk_request(*engine, {{"cmd", "silent"}}, std::chrono::milliseconds(200));
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.error, "the paper desk did not answer");
    {
        std::lock_guard g(engine->desk_lock);
        EXPECT_TRUE(engine->paper_desk->pending->get().empty());
    }
    stop_engine_children(*engine);
}

TEST_F(PaperDeskTest, StateEventsAreCachedAndShown) {
    auto engine = start();
    ASSERT_TRUE(engine);
    auto emit = [&](const json& line) {
        ASSERT_TRUE(paper_desk_request(*engine, {{"cmd", "emit"}, {"line", line.dump()}}).resolved);
    };
    emit({{"ev", "state"}, {"state", {{"balance", 5}}}});
    EXPECT_EQ(engine->desk_state.get()["balance"], 5);
    // The desk keeps the file: the host writes none.
    EXPECT_FALSE(fs::exists(data / "markets-paper.json"));
    emit({{"ev", "state"}, {"state", {{"balance", 6}}}});
    EXPECT_EQ(engine->desk_state.get()["balance"], 6);

    emit({{"ev", "closed"}, {"ticket", 3}});
    emit({{"re", 999999}, {"ev", "opened"}});  // nobody waits for 999999: an event
    ASSERT_TRUE(eventually([&] { return events.of("desk").size() == 2; }));
    EXPECT_EQ(events.of("desk")[0], json({{"ev", "closed"}, {"ticket", 3}}));
    const auto accounts = events.of("account");
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[1]["balance"], 6);
    stop_engine_children(*engine);
}

TEST_F(PaperDeskTest, AStateInTheDesksOwnFormIsPassedOnAsItsText) {
    auto engine = start(events.text_emitter());
    ASSERT_TRUE(engine);
    auto emit = [&](const std::string& line) {
        ASSERT_TRUE(paper_desk_request(*engine, {{"cmd", "emit"}, {"line", line}}).resolved);
    };
    const json state = {{"balance", 7}, {"history", {{{"ticket", 1}, {"why", "a \"b\""}}}}};
    emit(json({{"ev", "state"}, {"state", state}}).dump());
    EXPECT_EQ(engine->desk_state.get(), state);
    const auto texts = events.of("account");
    ASSERT_EQ(texts.size(), 1u) << json(texts);
    EXPECT_EQ(texts[0], state.dump());

    // The same event in another form is read as JSON and emitted parsed.
    emit(R"({ "state": {"balance": 8}, "ev": "state" })");
    EXPECT_EQ(engine->desk_state.get()["balance"], 8);
    EXPECT_EQ(events.of("account").back(), json({{"balance", 8}}));

    // A state that does not read is no state: the next reader asks the desk again.
    emit(R"({"ev":"state","state":{"balance":}})");
    EXPECT_TRUE(engine->desk_state.get().is_null());
    stop_engine_children(*engine);
}

TEST(PaperDeskLines, AReplyThatLooksLikeAnEventIsOnlyAReply) {
    PendingReplies pending;
    auto slot = std::make_shared<std::promise<json>>();
    auto reply = slot->get_future();
    pending.set({{5, slot}});
    auto engine = std::make_shared<Engine>();
    Events events;
    engine->emit = events.emitter();
    engine->registry = tovik::accounts::load_registry("/nonexistent", "", nullptr);
    const json line = {{"re", 5}, {"ev", "state"}, {"state", {{"balance", 1}}}};
    EXPECT_TRUE(handle_desk_line(line, pending, engine));
    EXPECT_EQ(reply.get(), line);
    EXPECT_TRUE(engine->desk_state.get().is_null());
    EXPECT_TRUE(events.empty());
    // A `re` written as a fraction is no reply id; with the engine gone the reader ends.
    EXPECT_TRUE(handle_desk_line({{"re", 5.0}, {"ev", "x"}}, pending, engine));
    EXPECT_EQ(events.of("desk").size(), 1u);
    const std::weak_ptr<Engine> weak = engine;
    engine.reset();
    EXPECT_FALSE(handle_desk_line({{"ev", "x"}}, pending, weak));
}

TEST_F(PaperDeskTest, ADeadDeskIsReapedAndReplacedAtOnceAndAStoppedOneIsNot) {
    auto engine = start();
    ASSERT_TRUE(engine);
    const pid_t pid = desk_pid(*engine);
    ASSERT_GT(pid, 0);
    const std::size_t before = desk_lines().size();

    // A desk that died: its account is no longer shown as live, and without any call a new desk
    // is started, sent the symbols, restored from the saved account and given the last quotes.
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        for (const auto& d : events.of("desk"))
            if (d == json({{"ev", "status"}, {"running", true}})) return true;
        return false;
    }));
    EXPECT_TRUE(process_gone(pid));  // reaped, no zombie
    EXPECT_NE(desk_pid(*engine), pid);
    bool saw_stop = false;
    for (const auto& d : events.of("desk"))
        saw_stop = saw_stop || d == json({{"ev", "status"}, {"running", false}});
    EXPECT_TRUE(saw_stop);
    // The new desk's lines: what the old one got before it died may come first in the log.
    std::vector<std::string> cmds;
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        const auto lines = desk_lines();
        cmds.clear();
        for (std::size_t i = before; i < lines.size(); ++i)
            if (!cmds.empty() || lines[i]["cmd"] == "symbols") cmds.push_back(lines[i]["cmd"]);
        return std::count(cmds.begin(), cmds.end(), "quote") >= 4;
    }));
    EXPECT_EQ(cmds[1], "restore");
    EXPECT_TRUE(paper_desk_request(*engine, {{"cmd", "state"}}).resolved);

    const pid_t second = desk_pid(*engine);
    stop_engine_children(*engine);
    EXPECT_TRUE(process_gone(second));
    EXPECT_EQ(paper_desk_request(*engine, {{"cmd", "state"}}).error,
              "the paper desk is not running");
}

TEST_F(PaperDeskTest, ALiveDeskIsStoppedWhenTheEngineGoes) {
    pid_t pid = -1;
    {
        auto engine = start();
        ASSERT_TRUE(engine);
        pid = desk_pid(*engine);
        stop_engine_children(*engine);
        // Nothing of it runs on into the program's exit, and nothing keeps it.
        std::lock_guard g(engine->threads->m);
        EXPECT_EQ(engine->threads->running, 0);
        EXPECT_EQ(engine.use_count(), 1);
    }
    EXPECT_TRUE(process_gone(pid));
    {
        // An engine dropped without a shutdown still takes its desk with it.
        auto engine = start();
        ASSERT_TRUE(engine);
        pid = desk_pid(*engine);
        std::lock_guard g(engine->desk_lock);
        engine->paper_desk.reset();
    }
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(PaperDeskTest, AFailedStartKeepsNothing) {
    {
        ScopedEnv fail("TOVIK_TEST_FAKE_SAMPLE_FAIL", "boom");
        auto started = start_engine(events.emitter());
        EXPECT_EQ(started.error, "sample-bars failed: boom");
    }
    {
        ScopedEnv bad("TOVIK_TEST_FAKE_SAMPLE_OUTPUT", "[[1,2,3]]");
        EXPECT_EQ(start_engine(events.emitter()).error, "no sample bars");
    }
    EXPECT_FALSE(fs::exists(data / "desk.log"));  // no desk was started
    {
        ScopedEnv none("TOVIK_MARKETS_DATA", nullptr), x("XDG_DATA_HOME", nullptr),
            h("HOME", nullptr);
        EXPECT_NE(start_engine(events.emitter()).error.find("data folder"), std::string::npos);
    }
}

TEST(EngineExe, TovikCliWinsWhenItNamesAFile) {
    {
        ScopedEnv cli("TOVIK_CLI", fake_engine().c_str());
        EXPECT_EQ(find_engine_exe(), fake_engine());
    }
    // A folder or a missing file falls back to "tovik" beside the program.
    const std::string beside = std::string(TOVIK_BUILD_DIR) + "/tovik";
    for (const char* v : {"/tmp", "/nonexistent/tovik", ""}) {
        ScopedEnv cli("TOVIK_CLI", v);
        if (fs::exists(beside)) {
            EXPECT_EQ(find_engine_exe(), beside) << v;
        } else {
            EXPECT_FALSE(find_engine_exe()) << v;
        }
    }
}
