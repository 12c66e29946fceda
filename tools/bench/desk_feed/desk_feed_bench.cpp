// The sample feed while three JavaScript rigs start over 3001 bars each on the real paper desk:
// the longest gap between feed cycles (each 330 ms after the last), the longest cycle, and how
// long an order sent meanwhile answers after the last start's reply. The same gaps with nothing
// else going on come first as the reference.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "core/time.hpp"
#include "host/host.hpp"

using namespace tovik::host;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Each bar's code takes a while, so each start's warm-up over 3001 bars takes seconds.
const char* kSlowRig = R"(export const meta = { name: "Slow start" };
export function onBar(ctx) {
  let x = 0;
  for (let i = 0; i < 150000; i++) x += Math.sqrt(i + ctx.close[0]);
  if (x < 0) ctx.buy({});
}
)";

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Gaps {
    double longest_gap = 0;    // from one cycle's end to the next one's end
    double longest_cycle = 0;  // one cycle's own time
    int cycles = 0;
};

// Runs the feed's cycle every 330 ms, as the feed thread does, until `done` turns true.
Gaps feed_until(Engine& engine, const std::function<bool()>& done) {
    Gaps g;
    const Draw every = [] { return 0.9; };  // every symbol moves
    auto last = Clock::now();
    while (!done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(330));
        const auto t0 = Clock::now();
        feed_cycle(engine, every, tovik::now_ms());
        const auto t1 = Clock::now();
        g.longest_cycle = std::max(g.longest_cycle, ms(t1 - t0));
        g.longest_gap = std::max(g.longest_gap, ms(t1 - last));
        last = t1;
        ++g.cycles;
    }
    return g;
}

json market_buy() {
    return {{"cmd", "order"},
            {"symbol", "EURUSD"},
            {"side", "buy"},
            {"kind", "market"},
            {"volume", 0.01}};
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string exe = std::string(TOVIK_BUILD_DIR) + "/tovik";
    const fs::path data =
        fs::temp_directory_path() / ("desk-feed-bench-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    ::setenv("TOVIK_CLI", exe.c_str(), 1);
    ::setenv("TOVIK_MARKETS_DATA", data.c_str(), 1);
    auto started = start_engine([](const std::string&, const json&) {});
    if (!started) {
        std::fprintf(stderr, "the engine did not start: %s\n", started.error.c_str());
        return 1;
    }
    auto engine = *started.value;
    // The desk fills once the feed has sent it a quote.
    for (int i = 0; i < 100 && handle_desk_command(*engine, market_buy()).value["ok"] != true; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto idle_end = Clock::now() + std::chrono::seconds(3);
    const Gaps idle = feed_until(*engine, [&] { return Clock::now() >= idle_end; });

    std::vector<std::future<std::pair<json, Clock::time_point>>> starts;
    const auto t0 = Clock::now();
    for (int i = 0; i < 3; ++i) {
        starts.push_back(std::async(std::launch::async, [&engine, i] {
            const json r = handle_desk_command(*engine, {{"cmd", "bot_start"},
                                                         {"bot", "slow" + std::to_string(i)},
                                                         {"name", "Slow " + std::to_string(i)},
                                                         {"script", kSlowRig},
                                                         {"symbol", "EURUSD"},
                                                         {"tf", 60},
                                                         {"level", "suggest"}})
                               .value;
            return std::make_pair(r, Clock::now());
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto order = std::async(std::launch::async, [&engine] {
        const json r = handle_desk_command(*engine, market_buy()).value;
        return std::make_pair(r, Clock::now());
    });
    auto all_ready = [&] {
        for (auto& s : starts)
            if (s.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        return order.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    const Gaps busy = feed_until(*engine, all_ready);

    Clock::time_point last_start = t0;
    bool all_ok = true;
    for (auto& s : starts) {
        auto [reply, at] = s.get();
        all_ok = all_ok && reply["ok"] == true;
        if (reply["ok"] != true) std::fprintf(stderr, "a start failed: %s\n", reply.dump().c_str());
        last_start = std::max(last_start, at);
    }
    auto [order_reply, order_at] = order.get();
    std::printf(
        "feed idle:                  longest gap %.0f ms, longest cycle %.1f ms (%d cycles)\n",
        idle.longest_gap, idle.longest_cycle, idle.cycles);
    std::printf(
        "feed during 3 rig starts:   longest gap %.0f ms, longest cycle %.1f ms (%d cycles, "
        "starts took %.1f s)   goal: gap <= 500 ms\n",
        busy.longest_gap, busy.longest_cycle, busy.cycles, ms(last_start - t0) / 1000);
    std::printf(
        "order sent during the starts: ok %s, answered %.0f ms after the last start's "
        "reply   goal: <= 1000 ms\n",
        order_reply["ok"] == true ? "true" : "false", ms(order_at - last_start));
    stop_engine_children(*engine);
    fs::remove_all(data);
    return all_ok ? 0 : 1;
}
