// The paper desk's watch and writer against the fake engine: a desk that dies is replaced without
// a call and armed again, an unanswered change is told as unknown and never sent twice, and a
// slow command holds up nothing but its own turn.
#include <algorithm>
#include <future>

#include "fixture.hpp"

using namespace tovik::host;
using namespace hosttest;

namespace {

constexpr auto kLong = std::chrono::seconds(30);

struct DeskWatchTest : FakeEngineTest {
    std::shared_ptr<Engine> engine;
    void TearDown() override {
        if (engine) stop_engine_children(*engine);
    }
    pid_t desk_pid() {
        std::lock_guard g(engine->desk_lock);
        return engine->paper_desk ? engine->paper_desk->child.pid : -1;
    }
    json call(const json& body) {
        const auto r = handle_desk_command(*engine, body);
        EXPECT_TRUE(r.resolved) << body << ": " << r.error;
        return r.value;
    }
    // The commands a desk received after the log's first `from` lines, quotes left out.
    std::vector<json> commands_since(std::size_t from) {
        std::vector<json> out;
        const auto lines = desk_lines();
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i]["cmd"] != "quote") out.push_back(lines[i]);
        return out;
    }
    // Kills the desk and waits for the one that replaces it; the log's length at the kill.
    std::size_t kill_desk() {
        const pid_t old = desk_pid();
        const std::size_t at = desk_lines().size();
        ::kill(old, SIGKILL);
        EXPECT_TRUE(within(kLong, [&] {
            const pid_t now = desk_pid();
            return now > 0 && now != old;
        }));
        return at;
    }
    std::vector<std::string> notes() {
        std::vector<std::string> out;
        for (const auto& d : events.of("desk"))
            if (d["ev"] == "note") out.push_back(d["text"]);
        return out;
    }
};

json arm(const std::string& symbol, double level) {
    return {{"cmd", "arm"},   {"symbol", symbol}, {"when", "above"},
            {"level", level}, {"order", nullptr}, {"minutes", 30}};
}

json rig(const std::string& bot) {
    return {{"cmd", "bot_start"}, {"bot", bot},         {"name", "Rig " + bot},
            {"script", "onBar"},  {"symbol", "EURUSD"}, {"tf", 60}};
}

}  // namespace

TEST_F(DeskWatchTest, ANewDeskIsArmedWithWhatThePageStillHoldsAndTellsWhatItCouldNotArm) {
    engine = start();
    ASSERT_TRUE(engine);
    ASSERT_EQ(call(arm("EURUSD", 2))["trigger"], 1);
    ASSERT_EQ(call(arm("GBPUSD", 3))["trigger"], 2);
    ASSERT_EQ(call({{"cmd", "disarm"}, {"trigger", 2}})["ok"], true);
    ASSERT_EQ(call(arm("USDJPY", 4))["trigger"], 3);
    // Trigger 3 fires on the desk: it is gone.
    ASSERT_TRUE(
        paper_desk_request(*engine, {{"cmd", "emit"}, {"line", R"({"ev":"trigger","trigger":3})"}})
            .resolved);
    for (const char* bot : {"kept", "paused", "stopped", "refused"})
        ASSERT_EQ(call(rig(bot))["ok"], true) << bot;
    ASSERT_EQ(call({{"cmd", "bot_pause"}, {"bot", "paused"}, {"running", false}})["ok"], true);
    ASSERT_EQ(call({{"cmd", "bot_stop"}, {"bot", "stopped"}})["ok"], true);
    ASSERT_EQ(call({{"cmd", "bot_level"}, {"bot", "kept"}, {"level", "confirm"}})["ok"], true);

    // The next desk refuses one of the rigs.
    ScopedEnv refuse("TOVIK_TEST_FAKE_DESK_REFUSE", R"("bot":"refused")");
    const std::size_t at = kill_desk();
    std::vector<json> sent;
    ASSERT_TRUE(within(kLong, [&] {
        sent = commands_since(at);
        return sent.size() >= 7 && notes().size() == 1;
    })) << json(sent).dump().substr(0, 2000);
    std::vector<std::string> names;
    for (const auto& c : sent)
        names.push_back(c["cmd"].get<std::string>() + ":" + c.value("bot", c.value("symbol", "")));
    EXPECT_EQ(names, (std::vector<std::string>{"symbols:", "restore:", "arm:EURUSD",
                                               "bot_start:kept", "bot_start:paused",
                                               "bot_pause:paused", "bot_start:refused"}));
    EXPECT_EQ(sent[2]["level"], 2);
    EXPECT_GE(sent[2]["minutes"], 29);  // what was left of its time
    EXPECT_LE(sent[2]["minutes"], 30);
    EXPECT_EQ(sent[3]["level"], "confirm");
    EXPECT_EQ(sent[3]["bars"].size(), 3001u);  // fresh bars, not kept ones
    EXPECT_EQ(sent[5]["running"], false);
    EXPECT_EQ(notes(), std::vector<std::string>{"The paper desk was restarted. The rig Rig refused "
                                                "could not start again: refused by the test."});

    // What the new desk took is what a further restart gives again, under its new numbers.
    const auto arms = engine->desk_arms.get();
    ASSERT_EQ(arms.triggers.size(), 1u);
    EXPECT_EQ(arms.triggers.begin()->first, 1u);
    EXPECT_EQ(arms.rigs.size(), 2u);
    EXPECT_TRUE(arms.paused.contains("paused"));
    // The quotes go on to the new desk.
    ASSERT_TRUE(within(kLong, [&] {
        const auto lines = desk_lines();
        return std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(),
                             [](const json& l) { return l["cmd"] == "quote"; }) >= 8;
    }));
}

TEST_F(DeskWatchTest, AChangeTheDeskTookWithoutAnswerIsUnknownAndNeverSentAgain) {
    ScopedEnv fast("TOVIK_TEST_WAIT_MS_PER_S", "40");  // 15 s of waiting become 600 ms
    ScopedEnv refuse("TOVIK_TEST_FAKE_DESK_REFUSE", R"("tag":"refused")");
    engine = start();
    ASSERT_TRUE(engine);
    // A refusal the desk gave stays a refusal.
    const json refused = call({{"cmd", "order"}, {"tag", "refused"}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "refused by the test");
    EXPECT_FALSE(refused.contains("unknown"));
    const pid_t first = desk_pid();
    const json unknown = call({{"cmd", "order"}, {"silent", true}, {"tag", "lost"}});
    EXPECT_EQ(unknown, json({{"ok", false},
                             {"unknown", true},
                             {"error",
                              "The desk did not answer in time: the outcome is unknown. "
                              "Check your positions before you send it again."}}));
    // A desk that stops answering is replaced, and what it took is not sent to the new one.
    ASSERT_TRUE(within(kLong, [&] { return desk_pid() != first && desk_pid() > 0; }));
    ASSERT_TRUE(within(kLong, [&] { return call({{"cmd", "history"}})["ok"] == true; }));
    int lost = 0;
    for (const auto& l : desk_lines())
        lost += l.value("tag", "") == "lost";
    EXPECT_EQ(lost, 1);
}

TEST_F(DeskWatchTest, WhenADeskDiesOnlyWhatNeverReachedItGoesToTheNext) {
    engine = start();
    ASSERT_TRUE(engine);
    // The desk sits on the first command; the second is larger than the pipe holds, so the
    // writer is still in it, and the third waits behind it.
    auto first = std::async(std::launch::async, [&] {
        return call({{"cmd", "order"}, {"sleep_ms", 60000}, {"tag", "taken"}});
    });
    ASSERT_TRUE(within(kLong, [&] {
        for (const auto& l : desk_lines())
            if (l.value("tag", "") == "taken") return true;
        return false;
    }));
    auto second = std::async(std::launch::async, [&] {
        return call({{"cmd", "order"}, {"comment", std::string(1 << 20, 'x')}, {"tag", "half"}});
    });
    ASSERT_TRUE(within(kLong, [&] {
        std::lock_guard g(engine->desk_lock);
        return engine->paper_desk->writer->backlog() == 1;
    }));
    auto third = std::async(std::launch::async, [&] {
        return call({{"cmd", "order"}, {"tag", "queued"}});
    });
    ASSERT_TRUE(within(kLong, [&] {
        std::lock_guard g(engine->desk_lock);
        return engine->paper_desk->writer->backlog() == 2;
    }));
    const std::size_t at = kill_desk();

    EXPECT_EQ(first.get()["unknown"], true);
    EXPECT_EQ(second.get()["unknown"], true);
    const json queued = third.get();
    EXPECT_EQ(queued["ok"], true) << queued;
    std::vector<std::string> tags;
    for (const auto& c : commands_since(at))
        if (c.contains("tag")) tags.push_back(c["tag"]);
    EXPECT_EQ(tags, std::vector<std::string>{"queued"});
}

TEST_F(DeskWatchTest, SlowRigStartsHoldUpNeitherTheFeedNorTheCallsBeyondTheirTurn) {
    engine = start();
    ASSERT_TRUE(engine);
    // Each start is a line of 3001 bars, far more than the pipe holds, that the desk takes a
    // while over: the writer waits on the full pipe while the desk works on the one before. The
    // desk sits on the first until the test lets it go, however slow the machine.
    const fs::path gate = data / "let-the-first-start-go";
    std::vector<std::future<json>> starts;
    auto start_rig = [&](int i) {
        starts.push_back(std::async(std::launch::async, [&, i] {
            json start = rig("slow" + std::to_string(i));
            if (i == 0)
                start["hold_until"] = gate.string();
            else
                start["sleep_ms"] = 1000;
            return call(start);
        }));
    };
    start_rig(0);
    ASSERT_TRUE(within(kLong, [&] {
        for (const auto& l : desk_lines())
            if (l.value("cmd", "") == "bot_start") return true;
        return false;
    }));
    // The desk has taken the first start and sits on it, so the other two are the writer's once
    // all three wait for their answers (the feed's own quotes count in the writer's backlog).
    start_rig(1);
    start_rig(2);
    ASSERT_TRUE(within(kLong, [&] {
        std::lock_guard g(engine->desk_lock);
        return engine->paper_desk->pending->with([](auto& map) { return map.size(); }) == 3;
    }));
    auto order = std::async(std::launch::async, [&] { return call({{"cmd", "order"}}); });

    // Meanwhile the feed goes on: its cycles never wait for the desk.
    auto draw = [] { return 0.9; };
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(feed_cycle(*engine, draw, 60000LL * 100000 + i));
    // The two starts behind the one the desk sits on are still unanswered: the feed did not wait
    // for them.
    int pending = 0;
    for (auto& s : starts)
        pending += s.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    EXPECT_EQ(pending, 3);
    std::ofstream{gate};

    for (auto& s : starts)
        EXPECT_EQ(s.get()["ok"], true);
    EXPECT_EQ(order.get()["ok"], true);
    // The quotes reached the desk, in order, after the starts ahead of them; the last of them
    // may still be on their way when the order's answer is in.
    std::vector<std::string> after;
    within(kLong, [&] {
        after.clear();
        for (const auto& l : desk_lines())
            if (l["cmd"] == "bot_start" || l["cmd"] == "order" ||
                (l["cmd"] == "quote" && l["time_ms"].get<std::int64_t>() >= 60000LL * 100000 &&
                 l["time_ms"].get<std::int64_t>() < 60000LL * 100000 + 10))
                after.push_back(l["cmd"]);
        return after.size() >= 3u + 40u + 1u;
    });
    ASSERT_EQ(after.size(), 3u + 40u + 1u);
    EXPECT_EQ(std::count(after.begin(), after.begin() + 3, "bot_start"), 3);
}

TEST_F(DeskWatchTest, ADeskThatHangsWithNoCallWaitingIsReplaced) {
    ScopedEnv fast("TOVIK_TEST_WAIT_MS_PER_S", "40");  // quiet for 200 ms, no answer in 600 ms
    engine = start();
    ASSERT_TRUE(engine);
    const pid_t first = desk_pid();
    // A line nobody waits for keeps the desk busy for good.
    auto hang = std::make_shared<DeskLine>();
    hang->text = R"({"cmd":"busy","id":999999,"sleep_ms":600000})"
                 "\n";
    {
        std::lock_guard g(engine->desk_lock);
        ASSERT_TRUE(engine->paper_desk->post(hang));
    }
    ASSERT_TRUE(within(kLong, [&] { return desk_pid() != first && desk_pid() > 0; }));
    EXPECT_TRUE(within(kLong, [&] { return call({{"cmd", "history"}})["ok"] == true; }));
}
