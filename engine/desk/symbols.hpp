// A market's facts as the desk uses them: price rounding, the value of a price move, volumes.
#pragma once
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

// round-half-away-from-zero of x at `digits` decimals.
double round_price(double x, int digits);

// Account money of a move of one whole price unit for one lot.
inline double unit_value(const SymbolSpec& s) {
    return s.tick_size > 0 ? s.tick_value / s.tick_size : 0;
}

// A volume within min and max and on the step (1e-9 steps of tolerance), snapped to the step;
// otherwise nothing and the sentence why.
std::optional<double> normalise_volume(const SymbolSpec& s, double volume, std::string* error);

// The largest volume on the step not above `volume` (with the same tolerance).
double floor_to_step(const SymbolSpec& s, double volume);

std::string format_price(const SymbolSpec& s, double price);
std::string format_volume(const SymbolSpec& s, double volume);

}  // namespace tovik::desk
