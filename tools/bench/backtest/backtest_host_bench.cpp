// POST "/api/backtest" on sample EURUSD M15 end to end (the check, the bars, the job files and
// the engine's backtest), its p50 and p99 over repeated runs, and one sweep of 25 values.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ema_cross.hpp"
#include "host/host.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 60;
    tovik::host::Engine engine;
    // TOVIK_CLI, as for the host, times another engine build against this host.
    const char* cli = std::getenv("TOVIK_CLI");
    // A TOVIK_CLI that is set but empty counts as unset, so the engine of this build is used.
    engine.engine_exe = cli && *cli ? std::string(cli) : std::string(TOVIK_BUILD_DIR) + "/tovik";
    const auto dir = std::filesystem::temp_directory_path() / "tovik-bench-host";
    std::filesystem::create_directories(dir);
    // Takes the executable chosen above, so engine_exe has to be set first. The callback drops
    // what it is given, as nothing here listens for it.
    engine.registry = tovik::accounts::load_registry(dir / "accounts.json", engine.engine_exe,
                                                     [](const std::string&, const json&) {});
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Built before the clock starts, so the cost of making the sample market is in none of the
    // figures.
    auto built = tovik::host::build_sample_market(engine, now);
    if (!built) {
        std::fprintf(stderr, "sample market: %s\n", built.error.c_str());
        return 1;
    }
    json body = {{"script", ema_cross_script()}, {"symbol", "EURUSD"}, {"tf", "M15"}};
    std::vector<double> times;
    std::size_t bars = 0, trades = 0;
    // Three rounds more than asked for: the default of 60 makes 63 calls and keeps 60 times.
    for (int i = 0; i < runs + 3; ++i) {
        auto t = Clock::now();
        auto r = tovik::host::route_host_call(engine, "POST", "/api/backtest", body, false);
        double ms = ms_since(t);
        // A call can fail in two ways: unresolved, with its reason in r.error, or resolved with a
        // reply whose "ok" is not true. The reply is looked at only once the call has resolved.
        if (!r.resolved || r.value["ok"] != true) {
            std::fprintf(stderr, "backtest failed: %s\n",
                         r.resolved ? r.value.dump().c_str() : r.error.c_str());
            return 1;
        }
        bars = r.value["report"]["bars_used"];
        trades = r.value["report"]["stats"]["trades"];
        if (i >= 3) times.push_back(ms);  // the first runs warm the caches
    }
    std::sort(times.begin(), times.end());
    // Needs sorted times. The position is p times the count, cut to a whole number and held to the
    // last element: with 60 times, p50 reads index 30 and p99 reads index 59 (59.4 cut), which is
    // the slowest run.
    auto q = [&](double p) {
        return times[std::min(times.size() - 1,
                              static_cast<std::size_t>(p * static_cast<double>(times.size())))];
    };
    std::printf(
        "POST /api/backtest, sample EURUSD M15, %zu bars, %zu trades, %d runs: p50 %.1f ms, p99 "
        "%.1f ms\n",
        bars, trades, runs, q(0.5), q(0.99));

    // A copy, so the model setting stays out of body, which the sweep below starts from.
    json m1 = body;
    m1["settings"] = {{"model", "m1"}};
    auto t = Clock::now();
    // Timed once, after the runs above have warmed the caches, so this is a single reading and not
    // a median.
    auto r = tovik::host::route_host_call(engine, "POST", "/api/backtest", m1, false);
    std::printf("the same with model m1 (every sample minute of the range): %.1f ms (%s)\n",
                ms_since(t), r.value["ok"] == true ? "ok" : "failed");

    json sweep = body;
    sweep["input"] = "fast";
    sweep["values"] = json::array();
    // 5 to 29 makes 25 values. The division by 25 and the printed text below repeat that count, so
    // they have to change with these bounds.
    for (int v = 5; v < 30; ++v)
        sweep["values"].push_back(v);
    t = Clock::now();
    r = tovik::host::route_host_call(engine, "POST", "/api/sweep", sweep, false);
    double total = ms_since(t);
    std::printf("POST /api/sweep, 25 values: %.0f ms (%.1f ms a point, %s)\n", total, total / 25,
                r.value["ok"] == true ? "ok" : "failed");
    tovik::host::stop_engine_children(engine);
    return 0;
}
