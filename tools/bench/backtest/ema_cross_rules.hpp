// The EMA 20/50 cross with ATR 14 stops (2 ATR) and targets (4 ATR) of ema_cross.tvk, written
// out by hand with the backtester's fills for it: the reference the backtest benchmarks time
// the engine against. Header only and free of the engine, so the plain reference program builds
// from it alone.
//
// The fills are the `tovik backtest` defaults as the host calls it for a 5-digit market (the
// ohlc model, the bars' own spread, 0.5 % risk on a 10,000 balance, lots on a 0.01 step from
// 0.01 to 100, no commission): a signal at a bar's close fills at the next bar's open (buys at
// the ask, the bid plus the spread rounded to the digits; a reversal closes the open trade
// there first); each bar then runs from its open to the extreme against the position (the
// nearer one when flat), the other extreme and its close, a stop or target inside a move
// filling at its level and one passed by a gap at the open. The result is trade for trade
// `tovik backtest`'s.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ema_cross {

// The indicators as Tovik Script's: seeded by the mean of the first values, Wilder's ATR.
struct Ema {
    int n;
    long seen = 0;
    double sum = 0, v = NAN;
    double alpha = 2.0 / (n + 1);
    double feed(double x) {
        if (++seen <= n) {
            sum += x;
            if (seen == n) v = sum / n;
        } else {
            v += (x - v) * alpha;
        }
        return v;
    }
};

struct Atr {
    int n;
    long seen = 0;
    double sum = 0, v = NAN;
    template <class Bar>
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

// The rules alone: +1 buy, -1 sell, 0 nothing at this bar's close; `atr` the ATR there.
struct Signals {
    Ema fast{20}, slow{50};
    Atr atr{14};
    double pf = NAN, ps = NAN;
    template <class Bar>
    int at(const Bar* bars, std::size_t i, double* a) {
        *a = atr.feed(bars, i);
        double f = fast.feed(bars[i].close), s = slow.feed(bars[i].close);
        int give = pf <= ps && f > s ? 1 : pf >= ps && f < s ? -1 : 0;  // NaN compares false
        pf = f;
        ps = s;
        return give;
    }
};

struct Trade {
    int side = 0;  // 1 buy, -1 sell
    double entry_time = 0, exit_time = 0, entry = 0, exit = 0, lots = 0, sl = 0, tp = 0, pnl = 0;
};

struct Result {
    std::vector<Trade> trades;
    double final_balance = 0, max_drawdown = 0, max_drawdown_pct = 0;
};

// Half away from zero at 5 decimals, as the desk rounds prices.
inline double round5(double x) {
    return std::round(x * 1e5) / 1e5;
}

template <class Bar>
Result run(const Bar* bars, std::size_t count) {
    constexpr double kPoint = 0.00001, kUnit = 1.0 / kPoint, kRisk = 0.5;
    Result r;
    r.trades.reserve(count / 16 + 16);
    double balance = 10000;
    int pos = 0;
    Trade t;  // the open one
    int want = 0;
    double want_atr = 0;
    double peak = balance, last_equity = balance;
    Signals rules;
    auto close = [&](double time, double price) {
        t.exit_time = time;
        t.exit = price;
        t.pnl = (price - t.entry) * pos * kUnit * t.lots;
        balance += t.pnl;
        r.trades.push_back(t);
        pos = 0;
    };
    // A quote: a stop reached first, then a target, close the open trade (buys close at the bid,
    // sells at the ask).
    auto quote = [&](double time, double bid, double ask) {
        if (!pos) return;
        double px = pos > 0 ? bid : ask;
        if ((px - t.sl) * pos <= 0 || (px - t.tp) * pos >= 0) close(time, px);
    };
    auto drawdown = [&](double equity) {
        if (equity >= peak) {
            peak = equity;
        } else {
            r.max_drawdown = std::max(r.max_drawdown, peak - equity);
            if (peak > 0)
                r.max_drawdown_pct = std::max(r.max_drawdown_pct, (peak - equity) / peak * 100);
        }
    };
    for (std::size_t i = 0; i < count; ++i) {
        const Bar& b = bars[i];
        const double sp = (std::isfinite(b.spread) ? b.spread : 0) * kPoint;
        const double open_ask = round5(b.open + sp);
        bool walked = false;
        if (want) {
            quote(b.time, b.open, open_ask);
            if (pos != want) {
                if (pos) close(b.time, pos > 0 ? b.open : open_ask);
                pos = want;
                t = Trade{};
                t.side = want;
                t.entry_time = b.time;
                t.entry = want > 0 ? open_ask : b.open;
                t.sl = round5(t.entry - want * want_atr * 2);
                t.tp = round5(t.entry + want * want_atr * 4);
                double dist = std::fabs(t.entry - t.sl), lots = 0.1;
                if (dist > 0) lots = balance * kRisk / 100 / (dist * kUnit);
                double steps = std::max(0.0, std::floor(lots / 0.01 + 1e-9));
                t.lots = std::min(std::max(std::round(steps * 0.01 * 100) / 100, 0.01), 100.0);
                quote(b.time, b.open, open_ask);
            }
            walked = true;
        }
        if (pos) {
            // The bar's path, unless every level lies a unit of the last digit clear of its range.
            const double lo = std::min({b.open, b.high, b.low, b.close});
            const double hi = std::max({b.open, b.high, b.low, b.close});
            const double off = pos < 0 ? sp : 0, below = pos > 0 ? t.sl : t.tp,
                         above = pos > 0 ? t.tp : t.sl;
            if (walked || lo + off - kPoint <= below || hi + off + kPoint >= above) {
                if (!walked) quote(b.time, b.open, open_ask);
                const bool low_first = pos > 0;
                const double path[3] = {low_first ? b.low : b.high, low_first ? b.high : b.low,
                                        b.close};
                // A sell's levels as bids at this spread.
                const double sl_bid = pos > 0 ? t.sl : round5(t.sl - sp);
                const double tp_bid = pos > 0 ? t.tp : round5(t.tp - sp);
                double from = b.open;
                for (double to : path) {
                    if (!pos) break;
                    if (to == from) continue;
                    auto inside = [&](double bid) {
                        return from < to ? bid > from && bid <= to : bid < from && bid >= to;
                    };
                    const bool in_sl = inside(sl_bid), in_tp = inside(tp_bid);
                    if (in_sl && in_tp) {
                        // The nearer first; the stop when both are as near.
                        if (std::fabs(tp_bid - from) < std::fabs(sl_bid - from))
                            quote(b.time, tp_bid, pos > 0 ? round5(t.tp + sp) : t.tp);
                        else
                            quote(b.time, sl_bid, pos > 0 ? round5(t.sl + sp) : t.sl);
                    } else if (in_sl) {
                        quote(b.time, sl_bid, pos > 0 ? round5(t.sl + sp) : t.sl);
                    } else if (in_tp) {
                        quote(b.time, tp_bid, pos > 0 ? round5(t.tp + sp) : t.tp);
                    }
                    quote(b.time, to, round5(to + sp));
                    from = to;
                }
            }
        }
        last_equity = balance;
        if (pos)
            last_equity +=
                ((pos > 0 ? b.close : round5(b.close + sp)) - t.entry) * pos * kUnit * t.lots;
        if (i + 1 < count) drawdown(last_equity);
        want = rules.at(bars, i, &want_atr);
        if (want == pos) want = 0;  // one position at a time: a signal its way changes nothing
    }
    if (count && pos) {
        const Bar& b = bars[count - 1];
        const double sp = (std::isfinite(b.spread) ? b.spread : 0) * kPoint;
        close(b.time, pos > 0 ? b.close : round5(b.close + sp));
    }
    r.final_balance = balance;
    if (count) drawdown(balance);  // the last close is valued with the trade closed
    return r;
}

}  // namespace ema_cross
