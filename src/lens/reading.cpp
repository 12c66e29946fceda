/*
 * Turns a request's bars into feature rows, runs the asked models on them and gathers the answers
 * in one JSON reply. The bars become columns that must all have the same length, and the features
 * are computed once and shared by all the models. For each model the rows it needs are normalised,
 * flattened into one float array and handed to the runtime with a matching shape. A model that
 * fails puts its error in its own result, and the others still run.
 */
#include "lens/reading.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json_member.hpp"
#include "lens/runtime.hpp"
#include "lensdv/analog.hpp"

namespace tovik::lens {

using lensfeat::FeatureRow;
using nlohmann::json;

namespace {

std::int64_t time_of(const json& v) {
    if (!v.is_number()) return 0;
    if (v.is_number_integer()) {
        // Larger unsigned values would turn negative in the conversion, so they saturate first.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX) return INT64_MAX;
        return v.get<std::int64_t>();
    }
    const double d = v.get<double>();
    if (std::isnan(d)) return 0;
    // The bound is 2^63, the first double past the 64-bit range; casting it or anything beyond is
    // undefined, hence the test before the cast. 1700000000.9 passes and becomes 1700000000.
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);  // truncates toward zero
}

std::string text_or_empty(const json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

// A band as the request wrote it: a whole number 0 .. 200 (0 reads one bar), else 1.
std::size_t band_of(const json& v) {
    if (!v.is_number_integer()) return 1;
    // 0 becomes 1 and 500 becomes 200. Signed values are handled apart, because a negative one
    // gives 1 and must not be read as a huge unsigned number.
    if (v.is_number_unsigned())
        return std::clamp<std::uint64_t>(v.get<std::uint64_t>(), 1, kMaxBand);
    const std::int64_t b = v.get<std::int64_t>();
    if (b < 0) return 1;
    return static_cast<std::size_t>(std::clamp<std::int64_t>(b, 1, kMaxBand));
}

// One model's result for the reading.
json read_model(const std::string& model, const std::string& tier,
                const std::vector<FeatureRow>& rows, std::size_t band) {
    // This repeats the file checks for each model, so one refused since the last reading is
    // reported here and not run.
    const auto found = find_lens_model(model, tier);
    if (!found.ok()) return {{"error", found.error}};
    const json& doc = found.value->value("features", json());
    if (!doc.is_object() || !doc.contains("features") || !doc["features"].is_array())
        return {{"error", "bad features"}};
    // The order of the names is the order of the columns in the input; entries that are not text
    // are dropped.
    std::vector<std::string> names;
    for (const json& f : doc["features"])
        if (f.is_string()) names.push_back(f.get<std::string>());
    const json norm = doc.value("norm", json());
    // The window length in rows; a missing, fractional or negative value leaves 64.
    std::size_t seq = 64;
    if (doc.contains("seq") && doc["seq"].is_number_integer() &&
        (doc["seq"].is_number_unsigned() || doc["seq"].get<std::int64_t>() >= 0))
        seq = doc["seq"].get<std::size_t>();
    const bool one_row = tier == "low";
    const std::size_t n = rows.size();
    // The first bar a step may end on. A window reaches back seq - 1 rows, so with seq 64 it is
    // 463 and the window covers rows 400 .. 463, the same earliest row as the single-row case.
    const std::size_t first = one_row ? 400 : seq + 399;
    std::size_t count = 1;
    if (model == "regime") {
        count = band;
        // Signed, because short histories go below zero: 402 bars with seq 64 give 402 - 463 - 1 =
        // -62, where an unsigned result would be huge. With 600 bars the room is 136, so a band of
        // 200 shrinks to bars 464 .. 599.
        const std::int64_t room =
            static_cast<std::int64_t>(n) - static_cast<std::int64_t>(first) - 1;
        if (static_cast<std::int64_t>(count) > room)
            count = room < 0 ? 0 : static_cast<std::size_t>(room);
        // One step is still tried; if its bar lies before the first usable one, the loop skips it
        // and the history error follows.
        if (count == 0) count = 1;
    }
    std::vector<float> x;
    std::int64_t steps = 0;
    for (std::size_t t = n - std::min(count, n); t < n; ++t) {
        if (t < first) continue;
        ++steps;
        if (one_row) {
            const auto v = normalise_features(names, rows[t], norm);
            x.insert(x.end(), v.begin(), v.end());
        } else {
            // Oldest row first, so the flat array runs by step, then row, then feature, as the
            // shape below declares.
            for (std::size_t r = t + 1 - seq; r <= t; ++r) {
                const auto v = normalise_features(names, rows[r], norm);
                x.insert(x.end(), v.begin(), v.end());
            }
        }
        // Stops the array from growing further once it is too large; the check after the loop
        // makes this an error.
        if (x.size() > kMaxRunValues) break;  // refused by the run either way
    }
    if (steps == 0) return {{"error", "needs more history of this market"}};
    // A band of 50 with 34 names gives [50, 34] for the low tier and [50, 64, 34] for a 64-row
    // window.
    std::vector<std::int64_t> shape = {steps};
    if (!one_row) shape.push_back(static_cast<std::int64_t>(seq));
    shape.push_back(static_cast<std::int64_t>(names.size()));
    if (x.size() > kMaxRunValues) return {{"error", "x does not match its shape"}};
    json reply = lens_run_values(model, tier, std::move(x), shape);
    if (reply.value("ok", json()) == json(true))
        return {{"out", reply["out"]}, {"gpu", reply.value("gpu", json(false))}};
    const json& err = reply.value("error", json());
    return {{"error", err.is_string() ? err.get<std::string>() : "run failed"}};
}

}  // namespace

// The columns may come out with different lengths, and a time that is not an array stays empty;
// lens_infer rejects both before use.
lensfeat::LensBars lens_bars_of(const json& bars) {
    lensfeat::LensBars b;
    const json time = member_or_null(bars, "time");
    if (time.is_array()) {
        b.time.reserve(time.size());
        for (const json& t : time)
            b.time.push_back(time_of(t));
    }
    b.open = lensfeat::json_f64_array(member_or_null(bars, "open"));
    b.high = lensfeat::json_f64_array(member_or_null(bars, "high"));
    b.low = lensfeat::json_f64_array(member_or_null(bars, "low"));
    b.close = lensfeat::json_f64_array(member_or_null(bars, "close"));
    b.tick_volume = lensfeat::json_f64_array(member_or_null(bars, "tick_volume"));
    b.spread = lensfeat::json_f64_array(member_or_null(bars, "spread"));
    return b;
}

std::vector<float> normalise_features(const std::vector<std::string>& names, const FeatureRow& row,
                                      const json& norm) {
    std::vector<float> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        const int at = lensfeat::feature_index(name);
        // An unknown name becomes NaN and so ends as 0, which keeps the later columns in their
        // places.
        const double x = at < 0 ? std::numeric_limits<double>::quiet_NaN() : row[at];
        double mean = 0, sd = 1;
        if (norm.is_object()) {
            const auto it = norm.find(name);
            if (it != norm.end() && it->is_array()) {
                if (!it->empty() && (*it)[0].is_number()) mean = (*it)[0].get<double>();
                // A zero deviation is ignored to avoid dividing by it. With [5, 0.5], x = 7 gives
                // 4 and x = 20 gives 30, clamped to 10.
                if (it->size() >= 2 && (*it)[1].is_number() && (*it)[1].get<double>() != 0)
                    sd = (*it)[1].get<double>();
            }
        }
        const double z = (x - mean) / sd;
        out.push_back(static_cast<float>(std::isfinite(z) ? std::clamp(z, -10.0, 10.0) : 0.0));
    }
    return out;
}

json lens_infer(const json& body) {
    const lensfeat::LensBars bars = lens_bars_of(member_or_null(body, "bars"));
    const std::size_t n = bars.close.size();
    const json too_short = {{"ok", false}, {"error", "needs more history of this market"}};
    // The lower limit also keeps the indexes of the final 14-bar loop above zero.
    if (n < kMinReadBars || n > kMaxReadBars) return too_short;
    for (std::size_t len : {bars.time.size(), bars.open.size(), bars.high.size(), bars.low.size(),
                            bars.tick_volume.size(), bars.spread.size()})
        if (len != n) return too_short;
    const json point_v = member_or_null(body, "point");
    const double point = point_v.is_number() ? point_v.get<double>() : 1e-5;
    const std::size_t band = band_of(member_or_null(body, "band"));
    const auto rows = lensfeat::lens_features(bars, point);

    json results = json::object();
    json band_out = json::object();
    const json models = member_or_null(body, "models");
    if (models.is_array()) {
        for (const json& item : models) {
            const std::string model = text_or_empty(member_or_null(item, "model"));
            const std::string tier = text_or_empty(member_or_null(item, "tier"));
            json result = read_model(model, tier, rows, band);
            // Copied before the next line moves the result away.
            if (model == "regime" && result.contains("out")) band_out["regime"] = result["out"];
            // Keyed by model alone: when one model is asked in two tiers, the later result
            // replaces the earlier.
            results[model] = std::move(result);
        }
    }
    // The mean of the last 14 true ranges, each measured against the close before it: with 402
    // bars, k runs 388 .. 401, and a sum of 2.8 gives 0.2.
    double trs = 0;
    for (std::size_t k = n - 14; k < n; ++k)
        trs += lensfeat::true_range(bars.high[k], bars.low[k], bars.close[k - 1]);
    return {{"ok", true},
            {"results", std::move(results)},
            {"band", std::move(band_out)},
            {"ret_16_atr", number_or_null(rows[n - 1][4])},
            {"atr", number_or_null(trs / 14)},
            {"echo", lensdv::analog_search(rows, bars)}};
}

}  // namespace tovik::lens
