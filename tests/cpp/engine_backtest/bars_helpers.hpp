// Test bars: the sample series written as a bars CSV in a fresh temp file, and the fixture paths.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sample_bars.hpp"
#include "scratch_dir.hpp"

namespace test_bars {

// Ends in a slash, so a file name can be appended directly.
inline const std::string kFixtures = std::string(TOVIK_SOURCE_DIR) + "/tests/fixtures/backtest/";

inline std::string temp_path(const std::string& name) {
    return (scratch::dir("bars") / name).string();
}

// Writes the header line and one row for each sample bar, starting at time 1700000000, and returns
// the path.
inline std::string write_sample_csv(const std::string& name, std::uint64_t count,
                                    std::int64_t seconds = 900, std::uint64_t seed = 3) {
    std::string path = temp_path(name);
    std::ofstream out(path);
    out << "time,open,high,low,close,tick_volume,spread\n";
    char line[200];
    for (const auto& b : tovik::sample_bars(seed, count, seconds, 1700000000)) {
        // Prices are rounded to five decimals, and %g keeps six significant digits, so bars read
        // back can differ slightly from what sample_bars returned. snprintf cuts a row at the
        // buffer's size instead of writing past it.
        std::snprintf(line, sizeof line, "%lld,%.5f,%.5f,%.5f,%.5f,%g,%g\n",
                      static_cast<long long>(b.time), b.open, b.high, b.low, b.close, b.tick_volume,
                      b.spread);
        out << line;
    }
    return path;
}

inline std::string write_text(const std::string& name, const std::string& text) {
    std::string path = temp_path(name);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path) << text;
    return path;
}

}  // namespace test_bars
