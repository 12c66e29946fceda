// Reads {bars, point} as JSON on standard input and prints {rows, echo}: the features and the
// analog search as the host computes them, for an independent reference to compare.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "lensdv/analog.hpp"
#include "lensfeat/features.hpp"

int main() {
    using nlohmann::json;
    const std::string text{std::istreambuf_iterator<char>(std::cin), {}};
    const json in = json::parse(text);
    tovik::lensfeat::LensBars b;
    for (const json& t : in["bars"]["time"])
        b.time.push_back(t.get<std::int64_t>());
    b.open = tovik::lensfeat::json_f64_array(in["bars"]["open"]);
    b.high = tovik::lensfeat::json_f64_array(in["bars"]["high"]);
    b.low = tovik::lensfeat::json_f64_array(in["bars"]["low"]);
    b.close = tovik::lensfeat::json_f64_array(in["bars"]["close"]);
    b.tick_volume = tovik::lensfeat::json_f64_array(in["bars"]["tick_volume"]);
    b.spread = tovik::lensfeat::json_f64_array(in["bars"]["spread"]);
    const auto rows = tovik::lensfeat::lens_features(b, in.value("point", 1e-5));
    json out_rows = json::array();
    for (const auto& r : rows) {
        json row = json::array();
        for (double v : r)
            row.push_back(v);  // NaN and the infinities are written as null
        out_rows.push_back(std::move(row));
    }
    std::cout << json{{"rows", out_rows}, {"echo", tovik::lensdv::analog_search(rows, b)}}.dump();
    return 0;
}
