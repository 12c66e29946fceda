/*
 * Holds the rules for a market's spec: reading it from JSON and writing it back, finding it by
 * name, and fitting volumes to its lot step. Both volume paths count whole steps, then rebuild the
 * volume from that count and round it to the decimals of step_decimals, which removes binary
 * noise. normalise_volume refuses what is off the step or outside the limits, while floor_to_step
 * rounds down and applies no limits. Refusals return nothing and put a sentence in `error`, which
 * must not be null.
 */
#include "desk/symbols.hpp"

#include <cmath>

namespace tovik::desk {

namespace {
constexpr double kStepTolerance = 1e-9;

}  // namespace

int step_decimals(double step) {
    // The first power of ten that makes the step whole wins: 0.25 gives 0.25, 2.5, then 25, so 2.
    // The tolerance absorbs the error of the multiplication.
    for (int d = 0; d <= 8; ++d) {
        double scaled = step * std::pow(10.0, d);
        if (std::fabs(scaled - std::round(scaled)) < 1e-9 * std::max(1.0, scaled)) return d;
    }
    return 8;
}

std::optional<SymbolSpec> parse_symbol_spec(const json& obj, std::string* error) {
    if (!obj.is_object()) {
        *error = "a symbol must be an object";
        return std::nullopt;
    }
    SymbolSpec s;
    auto name = text_field(obj, "name");
    // The name must come through cleaning unchanged, since cmd_arm cleans the symbol it is given
    // the same way before looking it up.
    if (!name || clean_text(*name, 64).empty() || clean_text(*name, 64) != *name) {
        *error = "its name must be plain text";
        return std::nullopt;
    }
    s.name = *name;
    auto digits = obj.find("digits");
    if (digits == obj.end() || !digits->is_number_integer() || digits->get<long long>() < 0 ||
        digits->get<long long>() > 10) {
        *error = "digits must be a whole number from 0 to 10";
        return std::nullopt;
    }
    s.digits = static_cast<int>(digits->get<long long>());
    struct Num {
        const char* key;
        double* out;
    };
    // Zero is refused too, because point and volume_step are used as divisors.
    for (Num n : {Num{"point", &s.point}, Num{"pip", &s.pip}, Num{"tick_size", &s.tick_size},
                  Num{"tick_value", &s.tick_value}, Num{"volume_min", &s.volume_min},
                  Num{"volume_max", &s.volume_max}, Num{"volume_step", &s.volume_step}}) {
        NumberField f = number_field(obj, n.key);
        if (!f.present || f.is_null || f.bad || f.value <= 0) {
            *error = std::string(n.key) + " must be a number above 0";
            return std::nullopt;
        }
        *n.out = f.value;
    }
    if (s.volume_min > s.volume_max) {
        *error = "volume_min must not be above volume_max";
        return std::nullopt;
    }
    return s;
}

json symbol_spec_json(const SymbolSpec& s) {
    return {{"name", s.name},
            {"digits", s.digits},
            {"point", s.point},
            {"pip", s.pip},
            {"tick_size", s.tick_size},
            {"tick_value", s.tick_value},
            {"volume_min", s.volume_min},
            {"volume_max", s.volume_max},
            {"volume_step", s.volume_step}};
}

const SymbolSpec* find_symbol(const std::vector<SymbolSpec>& symbols, const std::string& name) {
    // The pointer aims into the caller's vector, so it lasts only until that vector is changed.
    // With duplicate names the first is found.
    for (const auto& s : symbols)
        if (s.name == name) return &s;
    return nullptr;
}

std::optional<double> normalise_volume(const SymbolSpec& s, double volume, std::string* error) {
    double steps = volume / s.volume_step;
    double whole = std::round(steps);
    // 0.3 on a step of 0.1 divides to just under 3 and passes; 0.015 on 0.01 gives 1.5 and is
    // refused. The finite test catches a NaN or overflowing quotient.
    if (!std::isfinite(steps) || std::fabs(steps - whole) > kStepTolerance * std::max(1.0, whole)) {
        *error = "Volume " + plain_number(volume) + " is not on the " +
                 plain_number(s.volume_step) + " lot step of " + s.name + ".";
        return std::nullopt;
    }
    double v = round_price(whole * s.volume_step, step_decimals(s.volume_step));
    double tol = kStepTolerance * s.volume_step;
    if (v < s.volume_min - tol) {
        *error = "Volume " + plain_number(volume) + " is below the " + s.name + " minimum of " +
                 plain_number(s.volume_min) + " lots.";
        return std::nullopt;
    }
    if (v > s.volume_max + tol) {
        *error = "Volume " + plain_number(volume) + " is above the " + s.name + " maximum of " +
                 plain_number(s.volume_max) + " lots.";
        return std::nullopt;
    }
    return v;
}

double floor_to_step(const SymbolSpec& s, double volume) {
    return floor_to_step(s, volume, step_decimals(s.volume_step));
}

double floor_to_step(const SymbolSpec& s, double volume, int decimals) {
    // The tolerance keeps a quotient just under a whole number from losing a step: 0.3 on 0.1
    // stays 0.3, while 0.29 becomes 0.2.
    double steps = std::floor(volume / s.volume_step + kStepTolerance);
    if (steps < 0) steps = 0;
    return round_price(steps * s.volume_step, decimals);
}

std::string format_price(const SymbolSpec& s, double price) {
    return fixed(price, s.digits);
}

std::string format_volume(const SymbolSpec& s, double volume) {
    return fixed(volume, std::max(2, step_decimals(s.volume_step)));
}

}  // namespace tovik::desk
