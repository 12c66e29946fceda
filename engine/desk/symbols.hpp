// A market's facts as the desk uses them: price rounding, the value of a price move, volumes.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desk/fields.hpp"

namespace tovik::desk {

struct SymbolSpec {
    std::string name;
    int digits = 5;
    double point = 0.00001;
    double pip = 0.0001;
    double tick_size = 0.00001;
    double tick_value = 1.0;
    double volume_min = 0.01;
    double volume_max = 100.0;
    double volume_step = 0.01;
};

// Reads one SymbolSpec; nothing and a sentence in `error` when a field is missing or out of range.
std::optional<SymbolSpec> parse_symbol_spec(const json& obj, std::string* error);
json symbol_spec_json(const SymbolSpec& spec);

const SymbolSpec* find_symbol(const std::vector<SymbolSpec>& symbols, const std::string& name);

// std::round (half away from zero), inline: without SSE4.1 std::round is a library call, and the
// backtester makes prices on every bar. Exact below 2^52, where every double of a fraction lies.
inline double round_half_away(double y) {
    if (!(std::fabs(y) < 4503599627370496.0)) return std::round(y);
    double t = static_cast<double>(static_cast<std::int64_t>(y));
    double f = y - t;
    double r = f >= 0.5 ? t + 1 : f <= -0.5 ? t - 1 : t;
    return std::copysign(r, y);
}

// round-half-away-from-zero of x at `digits` decimals.
inline double round_price(double x, int digits) {
    static constexpr double kScales[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    double scale = digits >= 0 && digits < 16 ? kScales[digits] : std::pow(10.0, digits);
    return round_half_away(x * scale) / scale;
}

// Account money of a move of one whole price unit for one lot.
inline double unit_value(const SymbolSpec& s) {
    return s.tick_size > 0 ? s.tick_value / s.tick_size : 0;
}

// A volume within min and max and on the step (1e-9 steps of tolerance), snapped to the step;
// otherwise nothing and the sentence why.
std::optional<double> normalise_volume(const SymbolSpec& s, double volume, std::string* error);

// The largest volume on the step not above `volume` (with the same tolerance).
double floor_to_step(const SymbolSpec& s, double volume);
// The same with the step's decimals (step_decimals) found once by a caller that sizes many orders.
double floor_to_step(const SymbolSpec& s, double volume, int decimals);
// The decimals of a volume step (0.01: 2), at most 8.
int step_decimals(double step);

std::string format_price(const SymbolSpec& s, double price);
std::string format_volume(const SymbolSpec& s, double volume);

}  // namespace tovik::desk
