// Hand-made bar files whose trades were worked out by hand (tests/fixtures/backtest/cases.json):
// every fill model on a bar that reaches both levels, next-open fills, spread, commission, sizing
// and the side setting.
#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backtest/commands.hpp"

namespace {

using nlohmann::json;

// File names are appended directly, so the closing slash has to stay. The root comes from the
// build, which makes the test independent of the directory it is started in.
const std::string kDir = std::string(TOVIK_SOURCE_DIR) + "/tests/fixtures/backtest/";

// A file that cannot be opened leaves nothing to parse, so json::parse throws and the test fails
// instead of passing with no cases.
json load(const std::string& name) {
    std::ifstream in(kDir + name);
    return json::parse(in);
}

// Every key of `want` must be in `got` with the same value (numbers to 1e-9).
void expect_subset(const json& want, const json& got, const std::string& where) {
    for (auto it = want.begin(); it != want.end(); ++it) {
        // got is const, and reading a missing key of a const object is undefined, so this check
        // must come before the lookup. ASSERT leaves only this helper; the caller goes on with the
        // next trade.
        ASSERT_TRUE(got.contains(it.key())) << where << ": no " << it.key();
        const json& g = got[it.key()];
        // Both sides are compared as doubles, so a hand-written 1 matches a reported 1.0. Anything
        // else must be equal in full, nested objects included: the subset rule holds at the top
        // level only.
        if (it->is_number()) {
            ASSERT_TRUE(g.is_number()) << where << "." << it.key() << " is " << g.dump();
            EXPECT_NEAR(it->get<double>(), g.get<double>(), 1e-9) << where << "." << it.key();
        } else {
            EXPECT_EQ(*it, g) << where << "." << it.key();
        }
    }
}

TEST(BacktestGolden, HandWorkedTrades) {
    for (const auto& c : load("cases.json")) {
        std::string name = c["name"];
        std::vector<std::string> args = {kDir + c["script"].get<std::string>(),
                                         "--bars",
                                         kDir + c["bars"].get<std::string>(),
                                         "--json",
                                         "--symbol",
                                         "EURUSD",
                                         "--point",
                                         "1e-05",
                                         "--pip",
                                         "0.0001",
                                         "--tick-size",
                                         "1e-05",
                                         "--tick-value",
                                         "1.0",
                                         "--tf",
                                         "900"};
        // The case's own flags follow the common ones, so a case lists only what sets it apart.
        for (const auto& a : c["args"])
            args.push_back(a);
        if (c.contains("sub")) {
            args.push_back("--sub");
            args.push_back(kDir + c["sub"].get<std::string>());
        }
        std::ostringstream out, err;
        // A failed run ends the whole test here, and the cases after it are not tried.
        ASSERT_EQ(tovik::backtest::backtest_command(args, out, err), 0)
            << name << ": " << err.str();
        json report = json::parse(out.str());
        const auto& want = c["trades"];
        // Compared before the indexing below, so a trade too many fails as well as one too few,
        // and the message shows all the trades there were.
        ASSERT_EQ(report["trades"].size(), want.size()) << name << ": " << report["trades"].dump();
        for (std::size_t i = 0; i < want.size(); ++i)
            expect_subset(want[i], report["trades"][i], name + " trade " + std::to_string(i + 1));
        if (c.contains("stats")) expect_subset(c["stats"], report["stats"], name + " stats");
        // The bar files hold 3 bars each, except spread.csv with 6. A new fixture of another
        // length needs its count added here.
        EXPECT_EQ(report["bars"], 3u + (c["bars"] == "spread.csv" ? 3u : 0u)) << name;
        ASSERT_TRUE(report["notes"].is_array());
        // The fill model has to be the first note, not just one of them.
        EXPECT_TRUE(report["notes"][0].get<std::string>().starts_with("Fills: ")) << name;
    }
}

}  // namespace
