// The Tovik Script texts the program writes for the user (watches turned into rigs, the
// converters' templates, a new session's template) check and run on sample bars.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backtest/commands.hpp"
#include "sample_bars.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path kScripts = fs::path(TOVIK_SOURCE_DIR) / "tests/fixtures/backtest/scripts";

// The process id in the name keeps tests running at the same time from writing over each other's
// bars. The 900 given to sample_bars matches the `--tf` of the runs below.
std::string sample_csv() {
    auto path = fs::temp_directory_path() / ("tovik-tvk-" + std::to_string(::getpid()) + ".csv");
    std::ofstream out(path);
    out << "time,open,high,low,close,tick_volume,spread\n";
    for (const auto& b : tovik::sample_bars(11, 4000, 900, 1700000000))
        out << b.time << ',' << b.open << ',' << b.high << ',' << b.low << ',' << b.close << ','
            << b.tick_volume << ',' << b.spread << '\n';
    return path.string();
}

// Each script in the folder is checked once and then run under both models on the same bars, so 8
// scripts make 16 backtests. A script added to the folder is covered without a change here.
TEST(GeneratedScripts, EveryOneChecksAndRuns) {
    const std::string bars = sample_csv();
    std::size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(kScripts)) {
        const std::string path = entry.path().string();
        const std::string name = entry.path().filename().string();
        ++seen;
        std::ostringstream out, err;
        // A failed check ends the whole test, so the scripts after it are not tried.
        ASSERT_EQ(tovik::backtest::check_command({path}, out, err), 0) << name << ": " << err.str();
        EXPECT_TRUE(out.str().starts_with("ok: \"")) << out.str();
        for (const char* model : {"ohlc", "open"}) {
            std::ostringstream rout, rerr;
            int code =
                tovik::backtest::backtest_command({path, "--bars", bars, "--json", "--symbol",
                                                   "EURUSD", "--tf", "900", "--model", model},
                                                  rout, rerr);
            ASSERT_EQ(code, 0) << name << ": " << rerr.str();
            auto report = nlohmann::json::parse(rout.str());
            // The watches' levels sit near the sample's price only for EURUSD.
            if (!name.starts_with("watch_above")) {
                // Without a trade the loop below would have nothing to look at and would pass.
                EXPECT_GT(report["stats"]["trades"].get<int>(), 0) << name << " " << model;
            }
            for (const auto& t : report["trades"]) {
                // A trade closed at its target must report a numeric stop too; trades closed for
                // other reasons are not held to this.
                if (t["reason"] == "stop" || t["reason"] == "target") {
                    EXPECT_TRUE(t["sl"].is_number()) << name;
                }
            }
        }
    }
    // Guards against a folder that has lost its scripts, where the loop would pass having checked
    // little or nothing.
    EXPECT_GE(seen, 8u);
}

}  // namespace
