/*
 * Finds past bars whose features resemble the latest bar's and summarises what the price did after
 * them. analog_search first takes each feature's mean and deviation over the finite rows, then
 * ranks the candidate rows by feature_distance, picks the nearest ones that lie far enough apart,
 * and measures the path after each in units of that bar's own average true range. rows and bars
 * must describe the same bars in the same order, oldest first, since one index is used for both.
 */
#include "lensdv/analog.hpp"
#include "core/json_member.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace tovik::lensdv {

using nlohmann::json;

namespace {

// Past the longest lookback in lens_features, 384 bars, so missing history no longer leaves gaps
// in the rows.
constexpr std::size_t kFirstRow = 400;
// At exactly 689 bars the candidates run from row 400 to row 592, which is 193 rows.
constexpr std::size_t kMinBars = 689;
constexpr std::size_t kMinFiniteRows = 48;
// Must stay at least kHorizon, or the path after a late candidate would read past the last bar.
constexpr std::size_t kRecentGap = 96;  // candidates end this many bars before the latest
constexpr std::size_t kApart = 16;
constexpr std::size_t kMaxAnalogs = 12;
constexpr std::size_t kHorizon = 24;
constexpr std::size_t kAtrBars = 14;

double z(double v, double mean, double sd) {
    const double r = (v - mean) / sd;
    return std::isfinite(v) && std::isfinite(r) ? r : 0.0;
}

}  // namespace

bool finite_feature_row(const std::vector<FeatureRow>& rows, std::size_t i) {
    for (double v : rows[i])
        if (!std::isfinite(v)) return false;
    return true;
}

// Both rows are scaled by the same mean and deviation, so a feature with large raw values does not
// outweigh the rest.
double feature_distance(const FeatureStats& s, const std::vector<FeatureRow>& rows, std::size_t i,
                        const FeatureRow& q) {
    double sum = 0;
    for (std::size_t j = 0; j < lensfeat::kFeatureCount; ++j) {
        const double d = z(rows[i][j], s.mean[j], s.sd[j]) - z(q[j], s.mean[j], s.sd[j]);
        sum += d * d;
    }
    return sum;
}

// Works on its own sorted copy; q must lie in 0..1. For {1, 2, 3, 4} and q = 0.25, x is 0.75, so
// the result lies three quarters of the way from 1 to 2: 1.75.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(v.begin(), v.end());
    const double x = q * static_cast<double>(v.size() - 1);
    const auto i = static_cast<std::size_t>(std::floor(x));
    const double lo = v[i], hi = v[std::min(i + 1, v.size() - 1)];
    return lo + (x - static_cast<double>(i)) * (hi - lo);
}

json analog_search(const std::vector<FeatureRow>& rows, const LensBars& bars) {
    const std::size_t n = rows.size();
    if (n < kMinBars) return nullptr;
    FeatureStats s;
    std::size_t count = 0;
    std::array<double, lensfeat::kFeatureCount> sum{};
    for (std::size_t i = kFirstRow; i < n; ++i) {
        if (!finite_feature_row(rows, i)) continue;
        ++count;
        for (std::size_t j = 0; j < lensfeat::kFeatureCount; ++j)
            sum[j] += rows[i][j];
    }
    if (count < kMinFiniteRows) return nullptr;
    std::array<double, lensfeat::kFeatureCount> sq{};
    for (std::size_t j = 0; j < lensfeat::kFeatureCount; ++j)
        s.mean[j] = sum[j] / static_cast<double>(count);
    // A second pass, because the squared deviations need the finished means. It must skip the same
    // rows as the first, as count is shared.
    for (std::size_t i = kFirstRow; i < n; ++i) {
        if (!finite_feature_row(rows, i)) continue;
        for (std::size_t j = 0; j < lensfeat::kFeatureCount; ++j)
            sq[j] += (rows[i][j] - s.mean[j]) * (rows[i][j] - s.mean[j]);
    }
    for (std::size_t j = 0; j < lensfeat::kFeatureCount; ++j) {
        const double var = sq[j] / static_cast<double>(count - 1);
        const double sd = std::sqrt(var);
        // A constant feature would divide by zero; with a deviation of 1 its z-score is simply 0.
        s.sd[j] = var == 0 || !std::isfinite(sd) ? 1.0 : sd;
    }

    // The latest row is not required to be finite: z turns its gaps into 0, the mean.
    const FeatureRow& query = rows[n - 1];
    std::vector<std::pair<double, std::size_t>> candidates;
    // Written as a sum because n is unsigned.
    for (std::size_t idx = kFirstRow; idx + kRecentGap + 1 <= n; ++idx) {
        if (finite_feature_row(rows, idx))
            candidates.emplace_back(feature_distance(s, rows, idx, query), idx);
    }
    // A NaN distance (only near the limits of double precision) sorts after every number.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        // Two NaNs count as equal, which keeps the strict weak ordering the sort needs. Equal
        // distances stay in bar order, so the older bar is tried first.
        if (std::isnan(a.first)) return false;
        if (std::isnan(b.first)) return true;
        return a.first < b.first;
    });
    // Greedy choice, nearest first: once bar 500 is picked, bars 485 to 515 are refused and 516 is
    // allowed. Fewer than kMaxAnalogs may remain.
    std::vector<std::size_t> picked;
    for (const auto& [dist, idx] : candidates) {
        if (picked.size() == kMaxAnalogs) break;
        bool apart = true;
        for (std::size_t p : picked) {
            const std::size_t gap = idx > p ? idx - p : p - idx;
            if (gap < kApart) {
                apart = false;
                break;
            }
        }
        if (apart) picked.push_back(idx);
    }

    const auto& c = bars.close;
    std::vector<double> sizes;
    json paths = json::array();
    int up = 0, down = 0;
    for (std::size_t idx : picked) {
        double trs = 0;
        // Covers the 14 bars ending at idx; idx is at least kFirstRow, so the start cannot wrap
        // below zero.
        for (std::size_t k = idx + 1 - kAtrBars; k <= idx; ++k)
            trs += lensfeat::true_range(bars.high[k], bars.low[k], k == 0 ? c[0] : c[k - 1]);
        const double atr = trs / static_cast<double>(kAtrBars);
        const double c0 = c[idx];
        json path = json::array();
        double hi = -std::numeric_limits<double>::infinity();
        double lo = std::numeric_limits<double>::infinity();
        for (std::size_t k = 1; k <= kHorizon; ++k) {
            path.push_back(number_or_null((c[idx + k] - c0) / atr));
            if (!std::isnan(bars.high[idx + k])) hi = std::max(hi, bars.high[idx + k]);
            if (!std::isnan(bars.low[idx + k])) lo = std::min(lo, bars.low[idx + k]);
        }
        sizes.push_back((hi - lo) / atr);
        // An unchanged close counts as down, so up and down add up to n.
        if (c[idx + kHorizon] > c0)
            ++up;
        else
            ++down;
        paths.push_back(std::move(path));
    }
    return {{"n", picked.size()},
            {"size",
             {{"p25", number_or_null(quantile(sizes, 0.25))},
              {"p50", number_or_null(quantile(sizes, 0.5))},
              {"p75", number_or_null(quantile(sizes, 0.75))}}},
            {"up", up},
            {"down", down},
            {"horizon", kHorizon},
            {"paths", std::move(paths)}};
}

}  // namespace tovik::lensdv
