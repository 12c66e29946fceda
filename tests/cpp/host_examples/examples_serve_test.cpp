// GET /api/examples through the real host, and each example checked and tested on the sample
// market by the real engine.
#include <gtest/gtest.h>

#include <ctime>

#include "serve_client.hpp"

using namespace serve;

namespace {

// US Non-Farm Payrolls as the engine's calendar has them: the first Friday of the month at
// 08:30 New York time (12:30 UTC from the second Sunday of March to the first Sunday of November,
// else 13:30 UTC).
bool release_between(double from, double to) {
    auto day = [](int y, int m, int d) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = m;
        tm.tm_mday = d;
        return static_cast<double>(timegm(&tm));
    };
    auto weekday = [&](int y, int m, int d) {
        return (static_cast<long>(day(y, m, d)) / 86400 + 4) % 7;
    };
    auto nth_sunday = [&](int y, int m, int n) {
        for (int d = 1, seen = 0;; ++d)
            if (weekday(y, m, d) == 0 && ++seen == n) return d;
    };
    std::time_t t = static_cast<std::time_t>(from);
    std::tm start{};
    gmtime_r(&t, &start);
    int y = start.tm_year + 1900, m = start.tm_mon;
    for (int k = 0; k < 3; ++k) {
        int d = 1;
        while (weekday(y, m, d) != 5)
            ++d;
        double at = day(y, m, d) + 12 * 3600 + 1800;
        bool summer = at >= day(y, 2, nth_sunday(y, 2, 2)) + 7 * 3600 &&
                      at < day(y, 10, nth_sunday(y, 10, 1)) + 6 * 3600;
        if (!summer) at += 3600;
        if (at >= from && at <= to) return true;
        if (++m == 12) m = 0, ++y;
    }
    return false;
}

TEST(ExamplesServe, TheThreeExamplesCheckAndTestOnTheSampleMarket) {
    const fs::path data =
        fs::temp_directory_path() / ("host-examples-" + std::to_string(::getpid()));
    fs::remove_all(data);
    // The sample market pinned to end five days after the release of Friday 6 November 2026, so
    // every run tests the same bars with one release in them.
    ServeHost host(data, {{"TOVIK_TEST_SAMPLE_END", "1794355200"}});
    ASSERT_GT(host.port, 0);
    Answer a = host.get("/api/examples");
    ASSERT_EQ(a.status, 200) << a.body;
    json examples = a.value()["examples"];
    ASSERT_EQ(examples.size(), 3u);
    const char* files[] = {"ema_cross.js", "nfp_breakout.py", "rsi_revert.js"};
    const char* names[] = {"EMA cross", "NFP breakout", "RSI reversion"};
    for (int i = 0; i < 3; ++i) {
        const json& ex = examples[i];
        EXPECT_EQ(ex["file"], files[i]);
        const std::string source = ex["source"];
        json checked = host.post("/api/check", {{"script", source}}).value();
        ASSERT_EQ(checked["ok"], true) << files[i] << checked.dump();
        const std::string summary = checked["summary"];
        ASSERT_EQ(summary.rfind("ok: ", 0), 0u);
        json declared = json::parse(summary.substr(4));
        EXPECT_EQ(declared["name"], names[i]);
        EXPECT_EQ(declared["risk"], "0.5%");
        EXPECT_TRUE(declared["inputs"].is_object() && !declared["inputs"].empty());

        json test = host.post("/api/backtest", {{"script", source},
                                                {"symbol", "EURUSD"},
                                                {"tf", "M5"},
                                                {"settings", {{"ui", true}}}})
                        .value();
        ASSERT_EQ(test["ok"], true) << files[i] << test.dump().substr(0, 400);
        const json& report = test["report"];
        EXPECT_EQ(report["name"], names[i]);
        EXPECT_TRUE(report.contains("ui") && report.contains("ui_last")) << files[i];
        const json& range = report["range"];
        EXPECT_GT(report["trades"].size(), 0u) << files[i] << " " << range.dump();
        if (i == 1) {
            ASSERT_TRUE(release_between(range[0], range[1])) << range.dump();
            // The bracket is set an hour before the release; its reason is the bar's annotation.
            bool bracketed = false;
            for (const auto& a : report["annotations"])
                bracketed = bracketed || a[1] == "US Non-Farm Payrolls in 60 minutes";
            EXPECT_TRUE(bracketed) << report["annotations"].dump().substr(0, 300);
        }
        for (const auto& t : report["trades"])
            EXPECT_TRUE(t.contains("why") && !t["why"].get<std::string>().empty()) << files[i];
    }
    fs::remove_all(data);
}

}  // namespace
