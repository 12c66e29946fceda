// Lens figures: a reading of four markets (band 96, four benchmark-size "low" models) next to the
// bare runs of the same models on the same tensors, and the features over 20,000 bars next to
// 2,000 bars and next to a loop that only reads every value of every window the features read.
//
//   lens_bench [BODIES.json]   (generates its models with tools/lens-models into a temporary
//   folder; BODIES.json, as tools/bench/lens_read.mjs writes it, gives the markets' bars, else
//   four random walks of 2,000 M15 bars stand in)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lens/models.hpp"
#include "lens/reading.hpp"
#include "lens/runtime.hpp"
#include "lensfeat/features.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Position matters here: in the timed rounds the first name runs on the whole 96-row band, the
// others on one row. The names also serve as folder names under the lens folder and as keys of a
// reading's results.
const char* kModels[] = {"regime", "predictor", "odds", "pressure"};

// Returns the bars as one array per column, the shape lens_bars_of takes. Each bar opens at the
// close before it, so the series has no gaps, and the same seed with the same standard library
// gives the same bars.
json walk(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> step(0, 0.0008);
    std::uniform_real_distribution<double> wick(0, 0.0006);
    json b = {{"time", json::array()},  {"open", json::array()},  {"high", json::array()},
              {"low", json::array()},   {"close", json::array()}, {"tick_volume", json::array()},
              {"spread", json::array()}};
    double c = 1.1;
    for (std::size_t i = 0; i < n; ++i) {
        const double o = c;
        // The step is applied as a factor, which keeps the price above zero however long the walk
        // gets. One standard deviation at 1.1 is about 0.00088.
        c *= std::exp(step(rng));
        // Times are in milliseconds, and 900000 of them make one M15 bar. The 64-bit cast matters
        // for long walks: 20,000 bars span 18,000,000,000 ms, more than 32 bits hold.
        b["time"].push_back(1700000000000 + static_cast<std::int64_t>(i) * 900000);
        b["open"].push_back(o);
        b["close"].push_back(c);
        // The wick is never negative, so the high stays at or above both open and close; the low
        // mirrors this on the next line.
        b["high"].push_back(std::max(o, c) + wick(rng));
        b["low"].push_back(std::min(o, c) - wick(rng));
        b["tick_volume"].push_back(100 + static_cast<int>(i % 37));
        b["spread"].push_back(12);
    }
    return b;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes its own copy, so sorting leaves the caller's samples in order. The index is cut down to a
// whole number, with no interpolation: 120 samples give index 59 for q 0.5 and index 117 (from
// 117.81), the third largest, for q 0.99. It needs at least one sample, since size() - 1 wraps on
// an empty vector.
double pct(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// The floor of recomputing each window: every value of every window read once, summed.
double window_floor(const tovik::lensfeat::LensBars& b) {
    // Entry s here is the length of the window over series[s] below, so the two arrays must change
    // together: the first six lengths go over the highs, the next three over the lows, four over
    // the closes and two over the tick volumes. They add up to 1,310 reads a bar, and the 256 of
    // the last loop make 1,566, or about 31 million for 20,000 bars.
    const std::size_t windows[] = {14, 56, 224, 16, 64, 256, 16, 64, 256, 8, 32, 16, 96, 96, 96};
    const std::vector<double>* series[] = {
        &b.high, &b.high,  &b.high,  &b.high,  &b.high,  &b.high,        &b.low,        &b.low,
        &b.low,  &b.close, &b.close, &b.close, &b.close, &b.tick_volume, &b.tick_volume};
    // The sum has no meaning of its own. It is returned so that the compiler has to keep the
    // reads.
    double sink = 0;
    for (std::size_t s = 0; s < std::size(windows); ++s) {
        const auto& v = *series[s];
        const std::size_t w = windows[s];
        // Starts at the first bar with a full window, so i + 1 - w never goes below zero: for w =
        // 14 the first i is 13 and k runs from 0 to 13. A series shorter than the window adds
        // nothing.
        for (std::size_t i = w - 1; i < v.size(); ++i)
            for (std::size_t k = i + 1 - w; k <= i; ++k)
                sink += v[k];
    }
    // The highs stand in for the ATR values, as only the number of reads counts. The bound comes
    // from the closes, so both columns must be equally long.
    for (std::size_t i = 255; i < b.close.size(); ++i)  // the ATR percentile's 256 values
        for (std::size_t k = i - 255; k <= i; ++k)
            sink += b.high[k];
    return sink;
}

}  // namespace

int main(int argc, char** argv) {
    // The process id keeps two benches running at once out of each other's folders.
    const fs::path tmp =
        fs::temp_directory_path() / ("tovik-lens-bench-" + std::to_string(::getpid()));
    const std::string gen = "/usr/bin/python3 " + std::string(TOVIK_SOURCE_DIR) +
                            "/tools/lens-models/generate.py " + (tmp / "gen").string();
    if (std::system(gen.c_str()) != 0) {
        std::fprintf(stderr, "lens_bench: the model generator failed\n");
        return 1;
    }
    // One generated model is copied under all four names, so the readings and the bare runs below
    // work on the same network. The tier folder "low" must match the tier asked for in items.
    for (const char* m : kModels) {
        fs::create_directories(tmp / "lens" / m / "low");
        fs::copy(tmp / "gen" / "bench-low", tmp / "lens" / m / "low" / "1",
                 fs::copy_options::recursive);
    }
    ::setenv("TOVIK_MARKETS_DATA", (tmp / "data").c_str(), 1);
    ::setenv("TOVIK_LENS_DIR", (tmp / "lens").c_str(), 1);

    // Readings: four markets of 2,000 M15 bars each, band 96.
    std::vector<json> bodies;
    json items = json::array();
    for (const char* m : kModels)
        items.push_back({{"model", m}, {"tier", "low"}});
    if (argc > 1) {
        std::ifstream in(argv[1]);
        // Each element is copied because its model list is replaced; its bars, band and point stay
        // as the file gives them.
        for (json b : json::parse(in)) {
            b["models"] = items;
            bodies.push_back(std::move(b));
        }
    } else {
        for (unsigned s = 0; s < 4; ++s)
            bodies.push_back(
                {{"bars", walk(2000, s + 1)}, {"band", 96}, {"point", 1e-5}, {"models", items}});
    }
    for (const json& b : bodies)
        (void)tovik::lens::lens_infer(b);  // opens the sessions
    const int rounds = 30;
    // One sample per market and round goes into each: the full reading, the runs on sessions
    // already open, the same runs asked for by model name, and the features alone. With four
    // markets that makes 120 samples apiece.
    std::vector<double> reading, bare, cached, feats;
    std::vector<tovik::lens::OpenLensSession> sessions;
    for (const char* m : kModels) {
        (void)m;
        // These sessions are opened straight from the generated folder and kept for all rounds, so
        // the bare figure holds no lookup and no opening.
        sessions.push_back(
            *tovik::lens::open_lens_model((tmp / "gen" / "bench-low").string(), false).value);
    }
    for (int r = 0; r < rounds; ++r) {
        for (const json& b : bodies) {
            auto t0 = Clock::now();
            const json out = tovik::lens::lens_infer(b);
            reading.push_back(ms_since(t0));
            // A reading that failed early would look fast, so an error under "regime" ends the
            // bench before any figure is printed.
            if (out["results"]["regime"].contains("error")) {
                std::fprintf(stderr, "lens_bench: %s\n", out.dump().c_str());
                return 1;
            }
            // The same tensors: the last 96 rows, normalised as the reading does.
            const auto bars = tovik::lens::lens_bars_of(b["bars"]);
            const auto rows = tovik::lensfeat::lens_features(bars, b["point"].get<double>());
            std::vector<std::string> names(tovik::lensfeat::LENS_FEATURE_NAMES.begin(),
                                           tovik::lensfeat::LENS_FEATURE_NAMES.end());
            std::vector<float> x96, x1;
            const json norm = json::object();
            // Needs at least 96 rows, or the unsigned start wraps. With 2,000 bars it takes rows
            // 1904 to 1999, which gives x96 96 * 34 = 3,264 values, oldest row first.
            for (std::size_t t = rows.size() - 96; t < rows.size(); ++t) {
                const auto v = tovik::lens::normalise_features(names, rows[t], norm);
                x96.insert(x96.end(), v.begin(), v.end());
            }
            // The last 34 values are the newest bar's row, the input of the three models that run
            // on a single row.
            x1.assign(x96.end() - 34, x96.end());
            t0 = Clock::now();
            (void)tovik::lens::run_lens_model(sessions[0], x96, {96, 34});
            // Starts at 1 because session 0 has just run on the band: a bare sample is one 96-row
            // run plus three one-row runs.
            for (std::size_t k = 1; k < sessions.size(); ++k)
                (void)tovik::lens::run_lens_model(sessions[k], x1, {1, 34});
            bare.push_back(ms_since(t0));
            t0 = Clock::now();
            (void)tovik::lens::lens_run_values("regime", "low", x96, {96, 34});
            // The same four runs in the same order as the bare block, so the gap between the two
            // figures is the cost of going through the names.
            for (std::size_t k = 1; k < sessions.size(); ++k)
                (void)tovik::lens::lens_run_values(kModels[k], "low", x1, {1, 34});
            cached.push_back(ms_since(t0));
            t0 = Clock::now();
            (void)tovik::lensfeat::lens_features(bars, b["point"].get<double>());
            feats.push_back(ms_since(t0));
        }
    }
    std::printf("model files hashed: %llu\n",
                static_cast<unsigned long long>(tovik::lens::lens_hash_count()));
    std::printf("reading in process (%zu markets x %d): p50 %.3f ms, p99 %.3f ms\n", bodies.size(),
                rounds, pct(reading, 0.5), pct(reading, 0.99));
    std::printf("bare runs of the same models:       p50 %.3f ms, p99 %.3f ms\n", pct(bare, 0.5),
                pct(bare, 0.99));
    std::printf(
        "the reading's own runs (lookups and cache): p50 %.3f ms; its features p50 %.3f ms\n",
        pct(cached, 0.5), pct(feats, 0.5));
    // These are ratios of percentiles, not percentiles of ratios: the two p99 values may come from
    // different rounds or markets.
    std::printf("ratio reading / bare: p50 %.2fx, p99 %.2fx (goal: within 2x)\n",
                pct(reading, 0.5) / pct(bare, 0.5), pct(reading, 0.99) / pct(bare, 0.99));

    // Features: 20,000 bars against 2,000, and against the window-reading floor.
    const auto small = tovik::lens::lens_bars_of(walk(2000, 11));
    const auto large = tovik::lens::lens_bars_of(walk(20000, 12));
    // Keeps the shortest run, since other load on the machine can only add time. It needs reps of
    // at least 1, or the starting 1e300 comes back.
    auto best = [](auto&& f, int reps) {
        double b = 1e300;
        for (int i = 0; i < reps; ++i) {
            const auto t0 = Clock::now();
            f();
            b = std::min(b, ms_since(t0));
        }
        return b;
    };
    // A volatile write must happen, so the compiler cannot drop the measured calls as unused.
    volatile double sink = 0;
    const double f2k =
        best([&] { sink = sink + tovik::lensfeat::lens_features(small, 1e-5)[1999][0]; }, 10);
    const double f20k =
        best([&] { sink = sink + tovik::lensfeat::lens_features(large, 1e-5)[19999][0]; }, 5);
    const double floor20k = best([&] { sink = sink + window_floor(large); }, 5);
    // Time that grows in step with the bars would give 10x, so the goal leaves a tenth on top: 2
    // ms for the small series allows 22 ms for the large one.
    std::printf(
        "lens_features: 2,000 bars %.2f ms, 20,000 bars %.2f ms: %.2fx (goal: at most 11x)\n", f2k,
        f20k, f20k / f2k);
    std::printf(
        "window-reading floor over 20,000 bars %.2f ms: features %.2fx of it (goal: within 2x)\n",
        floor20k, f20k / floor20k);
    fs::remove_all(tmp);
    return 0;
}
