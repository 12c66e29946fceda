// The 34 numbers per bar that every Lens model reads, computed for a whole history in one pass.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::lensfeat {

constexpr std::size_t kFeatureCount = 34;

// The model input order.
constexpr std::array<std::string_view, kFeatureCount> LENS_FEATURE_NAMES = {
    "ret_1_atr",   "ret_2_atr",     "ret_4_atr",     "ret_8_atr",   "ret_16_atr",  "ret_32_atr",
    "ret_64_atr",  "ret_96_atrs",   "ret_384_atrs",  "range_atr",   "body_range",  "wick_up",
    "wick_dn",     "hi_dist_16",    "hi_dist_64",    "hi_dist_256", "lo_dist_16",  "lo_dist_64",
    "lo_dist_256", "day_open_dist", "how_sin",       "how_cos",     "sess_asia",   "sess_london",
    "sess_ny",     "atr_ratio_56",  "atr_ratio_224", "atr_bps",     "atr_pct_256", "er_8",
    "er_32",       "rv_ratio",      "vol_z",         "spread_atr"};

// Index of a feature name; -1 when it is none of them.
int feature_index(std::string_view name);

// Seven columns of one length, index 0 the oldest bar; NaN where a value was not a number.
struct LensBars {
    std::vector<std::int64_t> time;  // open time, ms since the Unix epoch
    std::vector<double> open, high, low, close, tick_volume, spread;
};

using FeatureRow = std::array<double, kFeatureCount>;

// Trailing windows recomputed afresh; outputs 0 .. w-2 are NaN.
std::vector<double> rolling_mean(const std::vector<double>& v, std::size_t w);
std::vector<double> rolling_std(const std::vector<double>& v, std::size_t w);
std::vector<double> rolling_extreme(const std::vector<double>& v, std::size_t w, bool is_max);

// max(h - l, |h - pc|, |l - pc|) skipping NaN operands.
double true_range(double high, double low, double prev_close);

// Numbers as doubles, every other element NaN; not an array: empty.
std::vector<double> json_f64_array(const nlohmann::json& a);

// One row per bar, NaN where a feature cannot be computed.
std::vector<FeatureRow> lens_features(const LensBars& bars, double point);

}  // namespace tovik::lensfeat
