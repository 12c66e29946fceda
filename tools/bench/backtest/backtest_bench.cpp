// Engine throughput on 1,000,000 generated bars: an EMA cross with ATR stops in Tovik Script,
// the same rules as a C++ strategy behind the same runtime interface, and the same rules and
// fills as a plain C++ loop (ema_cross_rules.hpp), all three trade for trade the same. Prints
// bars per second and the ratios; `backtest_job_bench` times whole `tovik backtest` jobs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backtest/simulator.hpp"
#include "ema_cross.hpp"
#include "ema_cross_rules.hpp"
#include "sample_bars.hpp"
#include "tvk/interpreter.hpp"
#include "tvk/program.hpp"

namespace {

using tovik::strategy::Bar;
using Clock = std::chrono::steady_clock;

// The rules of ema_cross.tvk as a C++ strategy behind the runtime interface: at a cross, out of
// the other side and in on this one, when not in on this side already.
struct Native {
    ema_cross::Signals rules;
};

bool native_bar(void* self, const tovik::strategy::BarStep& s, tovik::strategy::BarOutcome* out,
                std::string*) {
    using tovik::strategy::ActionKind;
    auto& m = *static_cast<Native*>(self);
    double a = 0;
    int give = m.rules.at(s.bars, s.index, &a);
    if (give == 0 || give == s.position) return true;
    if (s.position) out->actions.push_back({ActionKind::exit, std::nullopt, std::nullopt, 0});
    out->actions.push_back({give > 0 ? ActionKind::buy : ActionKind::sell, a * 2, a * 4, 0});
    return true;
}

// Every trade the same: times, prices, lots and money.
bool same_trades(const std::vector<tovik::backtest::Trade>& a,
                 const std::vector<tovik::backtest::Trade>& b,
                 const std::vector<ema_cross::Trade>& c) {
    if (a.size() != b.size() || a.size() != c.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double x[6] = {a[i].entry_time, a[i].exit_time, a[i].entry,
                             a[i].exit,       a[i].lots,      a[i].pnl};
        const double y[6] = {b[i].entry_time, b[i].exit_time, b[i].entry,
                             b[i].exit,       b[i].lots,      b[i].pnl};
        const double z[6] = {c[i].entry_time, c[i].exit_time, c[i].entry,
                             c[i].exit,       c[i].lots,      c[i].pnl};
        for (int k = 0; k < 6; ++k)
            if (x[k] != y[k] || x[k] != z[k]) return false;
    }
    return true;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    std::vector<Bar> bars;
    for (const auto& b : tovik::sample_bars(5, count, 900, 1600000000))
        bars.push_back(
            {static_cast<double>(b.time), b.open, b.high, b.low, b.close, b.tick_volume, b.spread});
    tovik::backtest::Settings set;
    set.spec.name = "EURUSD";
    set.tf_seconds = 900;

    tovik::tvk::ParseError e;
    auto program = tovik::tvk::parse_program(ema_cross_script(), &e);
    if (!program) return 1;
    double best_tvk = 1e9, best_native = 1e9, best_plain = 1e9;
    std::size_t trades_tvk = 0, trades_native = 0, trades_plain = 0;
    bool same = false;
    for (int round = 0; round < 3; ++round) {
        auto t = Clock::now();
        auto rt = tovik::tvk::make_runtime(*program, {}, set.spec.pip);
        auto out = tovik::backtest::simulate(bars, nullptr, set, rt);
        tovik::strategy::release(rt);
        best_tvk = std::min(best_tvk, seconds_since(t));
        trades_tvk = out.trades.size();

        t = Clock::now();
        Native native;
        tovik::strategy::Runtime nrt;
        nrt.self = &native;
        nrt.info = {"EMA cross", 0.5};
        nrt.on_bar = native_bar;
        auto nout = tovik::backtest::simulate(bars, nullptr, set, nrt);
        best_native = std::min(best_native, seconds_since(t));
        trades_native = nout.trades.size();

        t = Clock::now();
        auto pout = ema_cross::run(bars.data(), bars.size());
        best_plain = std::min(best_plain, seconds_since(t));
        trades_plain = pout.trades.size();
        if (round == 0) same = same_trades(out.trades, nout.trades, pout.trades);
    }
    double n = static_cast<double>(count);
    std::printf("bars: %zu (best of 3 runs each)\n", count);
    std::printf("Tovik Script through the backtester: %.0f bars/s (%zu trades)\n", n / best_tvk,
                trades_tvk);
    std::printf("C++ strategy through the backtester: %.0f bars/s (%zu trades)\n", n / best_native,
                trades_native);
    std::printf("plain C++ loop, the same fills:      %.0f bars/s (%zu trades)\n", n / best_plain,
                trades_plain);
    std::printf("the three trade for trade the same: %s\n", same ? "yes" : "NO");
    std::printf("ratio Tovik Script / C++ strategy, same backtester: %.2f\n",
                best_native / best_tvk);
    std::printf("ratio C++ strategy / plain C++ loop:                %.3f\n",
                best_plain / best_native);
    std::printf("ratio Tovik Script / plain C++ loop:                %.3f\n",
                best_plain / best_tvk);
    return same ? 0 : 2;
}
