/*
 * Turns a series of bars into one row of model features per bar. lens_features first builds
 * whole-series helpers (true range, log returns, rolling means, deviations and extremes), then
 * fills the rows in time order while carrying the current day's opening price along. A row uses
 * its own bar and earlier ones, never later ones. NaN marks a value that cannot be computed, such
 * as one whose window reaches back before the first bar, and most price distances are divided by
 * the 14-bar average true range so that markets of different price compare.
 */
#include "lensfeat/features.hpp"

#include <cmath>
#include <limits>

namespace tovik::lensfeat {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// max and min that skip a NaN operand (NaN only when both are NaN).
double max_skip(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a > b ? a : b;
}
double min_skip(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? a : b;
}

// Folds infinities, such as a division by a zero range, into NaN, so that rows carry one mark for
// a missing value.
double guarded(double v) {
    return std::isfinite(v) ? v : kNaN;
}

// The sum of v[i-w+1] .. v[i] from its oldest value; false when the window holds a NaN.
bool window_sum(const std::vector<double>& v, std::size_t i, std::size_t w, double& sum) {
    // Needs i >= w - 1. Summing each window afresh lets a NaN spoil only the windows that contain
    // it, where a running total would stay NaN. After false, sum is only partial.
    sum = 0;
    for (std::size_t k = i + 1 - w; k <= i; ++k) {
        if (std::isnan(v[k])) return false;
        sum += v[k];
    }
    return true;
}

// C++ division truncates toward zero, which would put times just before 0 in day 0; here -1 over
// 86400000 gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

int feature_index(std::string_view name) {
    for (std::size_t i = 0; i < kFeatureCount; ++i)
        if (LENS_FEATURE_NAMES[i] == name) return static_cast<int>(i);
    return -1;
}

std::vector<double> rolling_mean(const std::vector<double>& v, std::size_t w) {
    std::vector<double> out(v.size(), kNaN);
    // Also keeps w - 1 below from wrapping around.
    if (w == 0) return out;
    double sum = 0;
    for (std::size_t i = w - 1; i < v.size(); ++i)
        if (window_sum(v, i, w, sum)) out[i] = sum / static_cast<double>(w);
    return out;
}

// Sample deviation, dividing by w - 1, hence at least two values. A window with a NaN leaves NaN
// in its place.
std::vector<double> rolling_std(const std::vector<double>& v, std::size_t w) {
    std::vector<double> out(v.size(), kNaN);
    if (w < 2) return out;
    double sum = 0;
    for (std::size_t i = w - 1; i < v.size(); ++i) {
        if (!window_sum(v, i, w, sum)) continue;
        const double m = sum / static_cast<double>(w);
        double sq = 0;
        for (std::size_t k = i + 1 - w; k <= i; ++k)
            sq += (v[k] - m) * (v[k] - m);
        out[i] = std::sqrt(sq / static_cast<double>(w - 1));
    }
    return out;
}

// Unlike the mean and the deviation, this skips NaN values within a window. A window of nothing
// but NaN yields the infinite start value, which guarded later turns into NaN in the rows.
std::vector<double> rolling_extreme(const std::vector<double>& v, std::size_t w, bool is_max) {
    std::vector<double> out(v.size(), kNaN);
    if (w == 0) return out;
    const double start =
        is_max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    for (std::size_t i = w - 1; i < v.size(); ++i) {
        double e = start;
        for (std::size_t k = i + 1 - w; k <= i; ++k) {
            if (std::isnan(v[k])) continue;
            e = is_max ? (v[k] > e ? v[k] : e) : (v[k] < e ? v[k] : e);
        }
        out[i] = e;
    }
    return out;
}

// The previous close brings gaps in: h = 10, l = 9 and pc = 12 give the largest of 1, 2 and 3, so
// 3. With a NaN pc the result is h - l.
double true_range(double h, double l, double pc) {
    return max_skip(max_skip(h - l, std::fabs(h - pc)), std::fabs(l - pc));
}

std::vector<double> json_f64_array(const nlohmann::json& a) {
    std::vector<double> out;
    if (!a.is_array()) return out;
    out.reserve(a.size());
    // A non-number becomes NaN instead of being dropped, so positions still match the other
    // series.
    for (const auto& v : a)
        out.push_back(v.is_number() ? v.get<double>() : kNaN);
    return out;
}

// The other series in b must be at least as long as close, since they are read by the same index.
std::vector<FeatureRow> lens_features(const LensBars& b, double point) {
    const std::size_t n = b.close.size();
    std::vector<FeatureRow> rows(n);
    if (n == 0) return rows;
    const auto& c = b.close;
    std::vector<double> pc(n), tr(n), d(n), lr(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The first bar serves as its own previous close, which makes its change and log return 0.
        pc[i] = i == 0 ? c[0] : c[i - 1];
        tr[i] = true_range(b.high[i], b.low[i], pc[i]);
        d[i] = std::fabs(c[i] - pc[i]);
        lr[i] = std::log(c[i] / pc[i]);
    }
    const auto atr14 = rolling_mean(tr, 14), atr56 = rolling_mean(tr, 56),
               atr224 = rolling_mean(tr, 224);
    const auto hh16 = rolling_extreme(b.high, 16, true), hh64 = rolling_extreme(b.high, 64, true),
               hh256 = rolling_extreme(b.high, 256, true);
    const auto ll16 = rolling_extreme(b.low, 16, false), ll64 = rolling_extreme(b.low, 64, false),
               ll256 = rolling_extreme(b.low, 256, false);
    std::vector<double> pct(n, kNaN);
    // The window needs 256 known averages and the first one is at index 13, so the earliest result
    // is at bar 268.
    for (std::size_t i = 255; i < n; ++i) {
        if (std::isnan(atr14[i])) continue;
        std::size_t less = 0, equal = 0;
        bool nan = false;
        for (std::size_t k = i - 255; k <= i; ++k) {
            if (std::isnan(atr14[k])) {
                nan = true;
                break;
            }
            less += atr14[k] < atr14[i];
            equal += atr14[k] == atr14[i];
        }
        // Mid-rank of the current average among 256, ties shared: the highest with no tie gives
        // (255 + 1) / 256 = 1, the lowest 1 / 256.
        if (!nan)
            pct[i] =
                (static_cast<double>(less) + (static_cast<double>(equal) + 1) * 0.5) * 0.00390625;
    }
    // Mean times width gives back the window's sum, with NaN kept where the window is incomplete.
    auto sum8 = rolling_mean(d, 8), sum32 = rolling_mean(d, 32);
    for (std::size_t i = 0; i < n; ++i) {
        sum8[i] *= 8;
        sum32[i] *= 32;
    }
    const auto std16 = rolling_std(lr, 16), std96 = rolling_std(lr, 96);
    const auto vmean96 = rolling_mean(b.tick_volume, 96), vstd96 = rolling_std(b.tick_volume, 96);

    std::int64_t prev_day = 0;
    double day_open = kNaN;
    constexpr double kTwoPi = 6.283185307179586;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t t = b.time[i];
        const std::int64_t day = floor_div(t, 86400000);
        if (i == 0 || day != prev_day) day_open = b.open[i];
        prev_day = day;
        // The remainder is negative for times before 0, so 24 is added: hour -1 becomes 23.
        const std::int64_t hod = ((floor_div(t, 3600000) % 24) + 24) % 24;
        // Hours into a week that starts on Monday at 00:00: Unix time 0 fell on a Thursday, 72
        // hours in.
        double how = std::fmod(static_cast<double>(t) / 3600000.0 + 72, 168);
        if (how < 0) how += 168;

        const double h = b.high[i], l = b.low[i], o = b.open[i], ci = c[i];
        const double atr = atr14[i];
        auto back = [&](std::size_t k) { return i >= k ? c[i - k] : kNaN; };
        FeatureRow& r = rows[i];
        const std::size_t ks[] = {1, 2, 4, 8, 16, 32, 64};
        for (std::size_t j = 0; j < 7; ++j)
            r[j] = guarded((ci - back(ks[j])) / atr);
        // The factors here and below are the square roots of 96 and 384, the rate at which a
        // random walk spreads, so long moves stay on a scale like that of short ones.
        r[7] = guarded((ci - back(96)) / (atr * 9.797958971132712));
        r[8] = guarded((ci - back(384)) / (atr * 19.595917942265423));
        r[9] = guarded((h - l) / atr);
        const double range = h - l;
        // A flat bar, or one with a NaN range, gets 0 for all three shares. With h = 10, l = 6, o
        // = 7 and ci = 9 they are 0.5, 0.25 and 0.25.
        r[10] = range > 0 ? (ci - o) / range : 0;
        r[11] = range > 0 ? (h - max_skip(o, ci)) / range : 0;
        r[12] = range > 0 ? (min_skip(o, ci) - l) / range : 0;
        r[13] = guarded((ci - hh16[i]) / atr);
        r[14] = guarded((ci - hh64[i]) / atr);
        r[15] = guarded((ci - hh256[i]) / atr);
        r[16] = guarded((ci - ll16[i]) / atr);
        r[17] = guarded((ci - ll64[i]) / atr);
        r[18] = guarded((ci - ll256[i]) / atr);
        r[19] = guarded((ci - day_open) / atr);
        // Sine and cosine together place the hour on a circle, so the end of the week lies next to
        // its start.
        const double angle = how * kTwoPi / 168;
        r[20] = std::sin(angle);
        r[21] = std::cos(angle);
        // The three hour flags overlap: hour 7 sets the first two, hours 12 to 15 the last two,
        // and hours 21 to 23 none.
        r[22] = hod < 8 ? 1 : 0;
        r[23] = hod >= 7 && hod < 16 ? 1 : 0;
        r[24] = hod >= 12 && hod < 21 ? 1 : 0;
        r[25] = guarded(atr56[i] / atr);
        r[26] = guarded(atr224[i] / atr);
        const double rel = atr / ci;
        // Average range in ten-thousandths of the price, then logged: a ratio of 0.001 gives ln
        // 10, about 2.30.
        r[27] = std::isfinite(rel) ? guarded(std::log(rel * 10000)) : kNaN;
        r[28] = pct[i];
        // Net move over distance travelled: 1 for a straight run, 0 for a return to the start. A
        // market that did not move gives 0 instead of 0 / 0.
        r[29] = sum8[i] == 0 ? 0 : guarded(std::fabs(ci - back(8)) / sum8[i]);
        r[30] = sum32[i] == 0 ? 0 : guarded(std::fabs(ci - back(32)) / sum32[i]);
        r[31] = guarded(std16[i] / std96[i]);
        r[32] = vstd96[i] == 0 ? 0 : guarded((b.tick_volume[i] - vmean96[i]) / vstd96[i]);
        r[33] = guarded(b.spread[i] * point / atr);
    }
    return rows;
}

}  // namespace tovik::lensfeat
