// The memory of the series functions (ema, sma, rsi, atr, highest, lowest) and of crossings,
// and how each value feeds it. Defined here so the bar loop's handlers take them in: a call per
// series step would cost a bar more than the step.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "strategy/runtime.hpp"

namespace tovik::tvk {

constexpr double kNa = std::numeric_limits<double>::quiet_NaN();

struct SeriesState {
    int length = 0;
    // The length and its neighbours as the formulas use them, made once per length.
    double n = 0, n_less = 0, alpha = 0;
    long seen = 0;     // values taken (na values are skipped)
    long warming = 0;  // ema, atr: values still to take before the first value; one test a bar
    double sum = 0;
    double value = kNa;
    double last_input = kNa;  // rsi: the previous value; atr: unused
    double gain = 0, loss = 0;
    std::vector<double> ring;  // sma: the last `length` values
    std::size_t ring_at = 0;   // sma: where the next value goes
    // highest/lowest: the candidates by arrival, a ring of length + 1 from `head`, `count` long.
    std::vector<std::pair<long, double>> window;
    std::size_t head = 0, count = 0;
    std::size_t fed_bar = static_cast<std::size_t>(-1);
};

struct CrossState {
    double a = kNa, b = kNa;
};

inline void reset(SeriesState& s, int length) {
    s = SeriesState{};
    s.length = length;
    s.warming = length;
    s.n = length;
    s.n_less = length - 1;
    s.alpha = 2.0 / (length + 1);
}

// An sma whose window is full.
[[gnu::always_inline]] inline double sma_step(SeriesState& s, double x) {
    if (std::isnan(x)) return s.value;
    std::size_t at = s.ring_at;
    s.ring_at = at + 1 == s.ring.size() ? 0 : at + 1;
    s.sum -= s.ring[at];
    s.ring[at] = x;
    s.sum += x;
    ++s.seen;
    s.value = s.sum / s.n;
    return s.value;
}

[[gnu::always_inline]] inline double feed_sma(SeriesState& s, double x) {
    if (std::isnan(x)) return s.value;
    if (s.ring.empty()) s.ring.assign(static_cast<std::size_t>(s.length), 0.0);
    std::size_t at = s.ring_at;  // seen % length, counted rather than divided for
    s.ring_at = at + 1 == s.ring.size() ? 0 : at + 1;
    if (s.seen >= s.length) s.sum -= s.ring[at];
    s.ring[at] = x;
    s.sum += x;
    ++s.seen;
    if (s.seen >= s.length) s.value = s.sum / s.n;
    return s.value;
}

// An ema past its warm-up.
[[gnu::always_inline]] inline double ema_step(SeriesState& s, double x) {
    if (!std::isnan(x)) s.value += (x - s.value) * s.alpha;
    return s.value;
}

// Seeded with the simple average of the first `length` values.
[[gnu::always_inline]] inline double feed_ema(SeriesState& s, double x) {
    if (std::isnan(x)) return s.value;
    if (s.warming) {
        s.sum += x;
        if (--s.warming == 0) s.value = s.sum / s.n;
        return s.value;
    }
    return ema_step(s, x);
}

[[gnu::always_inline]] inline double rsi_value(SeriesState& s) {
    if (s.loss == 0)
        s.value = s.gain == 0 ? 50 : 100;
    else
        s.value = 100 - 100 / (1 + s.gain / s.loss);
    return s.value;
}

// An rsi past its seed.
[[gnu::always_inline]] inline double rsi_step(SeriesState& s, double x) {
    if (std::isnan(x)) return s.value;
    double change = x - s.last_input;
    s.last_input = x;
    double g = change > 0 ? change : 0, l = change < 0 ? -change : 0;
    ++s.seen;
    s.gain = (s.gain * s.n_less + g) / s.n;
    s.loss = (s.loss * s.n_less + l) / s.n;
    return rsi_value(s);
}

// Wilder's smoothing of gains and losses, seeded by their simple average over `length` changes.
[[gnu::always_inline]] inline double feed_rsi(SeriesState& s, double x) {
    if (std::isnan(x)) return s.value;
    if (std::isnan(s.last_input)) {
        s.last_input = x;
        return s.value;
    }
    double change = x - s.last_input;
    s.last_input = x;
    double g = change > 0 ? change : 0, l = change < 0 ? -change : 0;
    ++s.seen;
    if (s.seen <= s.length) {
        s.gain += g;
        s.loss += l;
        if (s.seen < s.length) return s.value;
        s.gain /= s.n;
        s.loss /= s.n;
    } else {
        s.gain = (s.gain * s.n_less + g) / s.n;
        s.loss = (s.loss * s.n_less + l) / s.n;
    }
    return rsi_value(s);
}

// True range from the bars themselves, so the previous close is right however often it runs.
// `prev`: the bar before `b`, or null on the first bar.
[[gnu::always_inline]] inline double true_range(const strategy::Bar& b, const strategy::Bar* prev) {
    double tr = b.high - b.low;
    if (prev) {
        double pc = prev->close;
        tr = std::max({tr, std::fabs(b.high - pc), std::fabs(b.low - pc)});
    }
    return tr;
}

// An atr past its warm-up.
[[gnu::always_inline]] inline double atr_step(SeriesState& s, double tr) {
    s.value = (s.value * s.n_less + tr) / s.n;
    return s.value;
}

[[gnu::always_inline]] inline double feed_atr(SeriesState& s, const strategy::Bar& b,
                                              const strategy::Bar* prev) {
    double tr = true_range(b, prev);
    if (s.warming) {
        s.sum += tr;
        if (--s.warming == 0) s.value = s.sum / s.n;
        return s.value;
    }
    return atr_step(s, tr);
}

[[gnu::always_inline]] inline double feed_extreme(SeriesState& s, double x, bool highest) {
    if (std::isnan(x)) return s.value;
    const std::size_t cap = static_cast<std::size_t>(s.length) + 1;
    if (s.window.empty()) s.window.resize(cap);
    // head < cap and count <= cap, so one subtraction wraps an index.
    auto wrap = [cap](std::size_t i) { return i >= cap ? i - cap : i; };
    auto back = [&]() -> std::pair<long, double>& { return s.window[wrap(s.head + s.count - 1)]; };
    long at = s.seen++;
    while (s.count && (highest ? back().second <= x : back().second >= x))
        --s.count;
    s.window[wrap(s.head + s.count)] = {at, x};
    ++s.count;
    while (s.window[s.head].first <= at - s.length) {
        s.head = wrap(s.head + 1);
        --s.count;
    }
    if (s.seen >= s.length) s.value = s.window[s.head].second;
    return s.value;
}

// Whether a crossing happened: on the previous run a <= b (>= below) and now a > b (< below),
// all four present (a comparison with na is false, so na in any of them is no crossing). The
// values are kept for the next run.
[[gnu::always_inline]] inline bool crossed(CrossState& c, double a, double b, bool above) {
    const bool hit = above ? (c.a <= c.b && a > b) : (c.a >= c.b && a < b);
    c.a = a;
    c.b = b;
    return hit;
}

}  // namespace tovik::tvk
