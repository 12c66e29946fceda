// Engine throughput on 1,000,000 generated bars: an EMA cross with ATR stops in Tovik Script,
// the same rules as a C++ strategy behind the same runtime interface, and the same rules as a
// plain C++ loop with its own fills. Prints bars per second and the ratios.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "backtest/simulator.hpp"
#include "sample_bars.hpp"
#include "tvk/interpreter.hpp"
#include "tvk/program.hpp"

namespace {

using tovik::strategy::Bar;
using Clock = std::chrono::steady_clock;

// The EMA cross with ATR stops, shared by the backtest benchmarks.
std::string ema_cross_script() {
    std::ifstream in(TOVIK_SOURCE_DIR "/tools/bench/backtest/ema_cross.tvk");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The same indicators as Tovik Script's: seeded by the first values' mean, Wilder's ATR.
struct Ema {
    int n;
    long seen = 0;
    double sum = 0, v = NAN;
    double feed(double x) {
        if (++seen <= n) {
            sum += x;
            if (seen == n) v = sum / n;
        } else {
            v += (x - v) * (2.0 / (n + 1));
        }
        return v;
    }
};
struct Atr {
    int n;
    long seen = 0;
    double sum = 0, v = NAN;
    double feed(const Bar* b, std::size_t i) {
        double tr = b[i].high - b[i].low;
        if (i) {
            double pc = b[i - 1].close;
            tr = std::max({tr, std::fabs(b[i].high - pc), std::fabs(b[i].low - pc)});
        }
        if (++seen <= n) {
            sum += tr;
            if (seen == n) v = sum / n;
        } else {
            v = (v * (n - 1) + tr) / n;
        }
        return v;
    }
};

struct Native {
    Ema fast{20}, slow{50};
    Atr atr{14};
    double pf = NAN, ps = NAN;
};

bool native_bar(void* self, const tovik::strategy::BarStep& s, tovik::strategy::BarOutcome* out,
                std::string*) {
    auto& m = *static_cast<Native*>(self);
    double a = m.atr.feed(s.bars, s.index);
    double f = m.fast.feed(s.bars[s.index].close), sl = m.slow.feed(s.bars[s.index].close);
    bool ok = !std::isnan(f) && !std::isnan(sl) && !std::isnan(m.pf) && !std::isnan(m.ps);
    if (ok && m.pf <= m.ps && f > sl)
        out->actions.push_back({tovik::strategy::ActionKind::buy, a * 2, a * 4, 0});
    if (ok && m.pf >= m.ps && f < sl)
        out->actions.push_back({tovik::strategy::ActionKind::sell, a * 2, a * 4, 0});
    m.pf = f;
    m.ps = sl;
    return true;
}

// The rules with their own fills: next-open entries, stops before targets on the bar's range.
std::size_t plain_loop(const std::vector<Bar>& bars, double* balance) {
    Ema fast{20}, slow{50};
    Atr atr{14};
    double pf = NAN, ps = NAN, sp_unit = 0.00001;
    int pos = 0, want = 0;
    double entry = 0, stop = 0, target = 0, lots = 0, want_a = 0;
    std::size_t trades = 0;
    auto close_at = [&](double px) {
        *balance += (px - entry) * pos * 100000 * lots;
        pos = 0;
        ++trades;
    };
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const Bar& b = bars[i];
        double sp = b.spread * sp_unit;
        if (want && want != pos) {
            if (pos) close_at(pos > 0 ? b.open : b.open + sp);
            pos = want;
            entry = pos > 0 ? b.open + sp : b.open;
            stop = entry - pos * want_a * 2;
            target = entry + pos * want_a * 4;
            lots = std::max(0.01, std::floor(*balance * 0.005 / (want_a * 2 * 100000) * 100) / 100);
        }
        want = 0;
        if (pos > 0) {
            if (b.low <= stop)
                close_at(stop);
            else if (b.high >= target)
                close_at(target);
        } else if (pos < 0) {
            if (b.high + sp >= stop)
                close_at(stop);
            else if (b.low + sp <= target)
                close_at(target);
        }
        double a = atr.feed(bars.data(), i);
        double f = fast.feed(b.close), s = slow.feed(b.close);
        bool ok = !std::isnan(f) && !std::isnan(s) && !std::isnan(pf) && !std::isnan(ps);
        if (ok && pf <= ps && f > s) want = 1, want_a = a;
        if (ok && pf >= ps && f < s) want = -1, want_a = a;
        pf = f;
        ps = s;
    }
    return trades;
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
        double balance = 10000;
        trades_plain = plain_loop(bars, &balance);
        best_plain = std::min(best_plain, seconds_since(t));
    }
    double n = static_cast<double>(count);
    std::printf("bars: %zu (best of 3 runs each)\n", count);
    std::printf("Tovik Script through the backtester: %.0f bars/s (%zu trades)\n", n / best_tvk,
                trades_tvk);
    std::printf("C++ strategy through the backtester: %.0f bars/s (%zu trades)\n", n / best_native,
                trades_native);
    std::printf("plain C++ loop, own fills:           %.0f bars/s (%zu trades)\n", n / best_plain,
                trades_plain);
    std::printf("ratio Tovik Script / C++ strategy, same backtester: %.2f\n",
                best_native / best_tvk);
    std::printf("ratio C++ strategy / plain C++ loop:                %.3f\n",
                best_plain / best_native);
    std::printf("ratio Tovik Script / plain C++ loop:                %.3f\n",
                best_plain / best_tvk);
    return trades_tvk == trades_native ? 0 : 2;
}
