// The paper desk of the real engine killed with an open position: the stop keeps working on the
// desk that replaces it, with no call made.
#include <signal.h>

#include "core/time.hpp"
#include "fixture.hpp"

using namespace tovik::host;
using namespace hosttest;

namespace {

constexpr auto kLong = std::chrono::seconds(60);  // sanitizer builds on a loaded machine

pid_t desk_pid(Engine& engine) {
    std::lock_guard g(engine.desk_lock);
    return engine.paper_desk ? engine.paper_desk->child.pid : -1;
}

double bid_of(Engine& engine, const char* symbol) {
    return engine.quotes.get().at(symbol)["bid"].get<double>();
}

}  // namespace

TEST(DeskRestart, AKilledDesksStopClosesItsPositionWithNoCallMade) {
    const std::string engine_exe = std::string(TOVIK_BUILD_DIR) + "/tovik";
    if (!fs::exists(engine_exe)) GTEST_SKIP() << "no engine built";
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path data = fresh_dir("host-desk-restart");
    ScopedEnv cli("TOVIK_CLI", engine_exe.c_str());
    ScopedEnv dir("TOVIK_MARKETS_DATA", data.c_str());
    Events events;
    auto started = start_engine(events.emitter());
    ASSERT_TRUE(started) << started.error;
    auto engine = *started.value;

    // The desk trades once the feed has sent it a quote.
    json order;
    double stop = 0;
    ASSERT_TRUE(within(kLong, [&] {
        stop = round_price(bid_of(*engine, "EURUSD") - 0.0010, 5);
        order = handle_desk_command(*engine, {{"cmd", "order"},
                                              {"symbol", "EURUSD"},
                                              {"side", "buy"},
                                              {"kind", "market"},
                                              {"volume", 0.1},
                                              {"sl", stop},
                                              {"tp", nullptr}})
                    .value;
        return order["ok"] == true;
    })) << order;
    const json ticket = order["ticket"];

    const pid_t first = desk_pid(*engine);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(within(kLong, [&] {
        for (const auto& d : events.of("desk"))
            if (d == json({{"ev", "status"}, {"running", true}})) return true;
        return false;
    }));
    EXPECT_NE(desk_pid(*engine), first);

    // The feed crosses the stop: the next EURUSD quote lands well below it.
    engine->quotes.with([&](auto& q) { q["EURUSD"]["bid"] = stop - 0.0020; });
    const Draw still = [] { return 0.5; };  // every symbol moves, by nothing
    ASSERT_TRUE(feed_cycle(*engine, still, tovik::now_ms()));
    ASSERT_TRUE(within(kLong, [&] {
        for (const auto& d : events.of("desk"))
            if (d["ev"] == "closed" && d["deal"]["ticket"] == ticket) return true;
        return false;
    }));
    for (const auto& d : events.of("desk"))
        if (d["ev"] == "closed" && d["deal"]["ticket"] == ticket) {
            EXPECT_EQ(d["deal"]["reason"], "stop") << d;
        }
    stop_engine_children(*engine);
    fs::remove_all(data);
}
