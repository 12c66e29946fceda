// The backtest command line as the host builds it, and what the report says about itself.
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backtest/commands.hpp"
#include "backtest/report.hpp"
#include "bars_helpers.hpp"

namespace {

using nlohmann::json;
using tovik::backtest::backtest_command;

// The inputs default to 10 and 30, so tests can change the run with --set. Each order puts its
// target twice as far away as its stop (4 against 2 ATRs), and the script trades both ways, which
// gives the long-only test sells to keep out.
const char* kCross = R"(strategy "EMA cross" (risk: 0.5%)
input fast = 10
input slow = 30

on bar:
  a = atr(14)
  if ema(close, fast) crosses above ema(close, slow):
    buy stop: a * 2, target: a * 4
  if ema(close, fast) crosses below ema(close, slow):
    sell stop: a * 2, target: a * 4
)";

// report() parses the captured output afresh on each call and throws when it is not JSON, so a
// test that skips the exit code check still fails on a refused run.
struct Outcome {
    int code;
    std::string out, err;
    json report() const { return json::parse(out); }
};

// Calls the command inside the test process with string streams in place of the standard ones, so
// the exit code, the report and the error text can be checked apart.
Outcome run(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = backtest_command(args, out, err);
    return {code, out.str(), err.str()};
}

// The order matters to callers that overwrite a value by position: index 7 is the value of --point
// and index 13 that of --tick-value. New flags belong at the end, or those indexes must move with
// them.
std::vector<std::string> host_args(const std::string& script, const std::string& bars) {
    return {script,         "--bars", bars,    "--json", "--symbol",    "EURUSD",
            "--point",      "1e-05",  "--pip", "0.0001", "--tick-size", "1e-05",
            "--tick-value", "1.0",    "--tf",  "900"};
}

class BacktestCommand : public ::testing::Test {
  protected:
    // The script and the 3000 bars are written once for the whole suite. The tests share these
    // paths and only read the files; a test that needs other content writes a file under another
    // name.
    static void SetUpTestSuite() {
        script_ = test_bars::write_text("cross.tvk", kCross);
        bars_ = test_bars::write_sample_csv("bars.csv", 3000);
    }
    static inline std::string script_, bars_;
};

TEST_F(BacktestCommand, NullsExponentsAndEveryHostFlagAreAccepted) {
    auto args = host_args(script_, bars_);
    // The word null stands where a number is expected and must not be refused as one that cannot
    // be read.
    args[7] = "null";  // --point
    args[13] = "1e0";  // --tick-value
    for (const char* extra :
         {"--set", "fast=8", "--balance", "25000", "--risk", "1.5e0", "--spread", "12",
          "--commission", "3.5", "--side", "long", "--ui", "--model", "open"})
        args.push_back(extra);
    Outcome r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    json rep = r.report();
    for (const char* key : {"name", "bars", "stats", "trades", "equity", "annotations", "notes"})
        EXPECT_TRUE(rep.contains(key)) << key;
    EXPECT_EQ(rep["name"], "EMA cross");
    EXPECT_EQ(rep["bars"], 3000);
    // The script also has a sell rule, so a sell here would mean that --side long was not applied.
    for (const auto& t : rep["trades"])
        EXPECT_EQ(t["side"], "buy");
    // The notes are searched as one dumped text, so their order and their number do not matter.
    // The risk given as 1.5e0 must come back as 1.5%, which shows that the exponent was read and
    // not merely let through.
    std::string notes = rep["notes"].dump();
    EXPECT_NE(notes.find("Fills: open model"), std::string::npos);
    EXPECT_NE(notes.find("Spread: 12 points"), std::string::npos);
    EXPECT_NE(notes.find("Commission: 3.5 per lot"), std::string::npos);
    EXPECT_NE(notes.find("Sizing: 1.5% of equity"), std::string::npos);
    EXPECT_NE(notes.find("Side: long only"), std::string::npos);
}

TEST_F(BacktestCommand, SetChangesTheRunAndSplitsAtTheLastEquals) {
    json base = run(host_args(script_, bars_)).report();
    auto args = host_args(script_, bars_);
    // For odd=name=3 the last equals sign gives the name odd=name and the value 3. A split at the
    // first would leave name=3 as the value, which is no number, and the run would end with code
    // 2. An input the script lacks is only noted in the report.
    args.insert(args.end(), {"--set", "fast=4", "--set", "odd=name=3"});
    Outcome r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    json rep = r.report();
    // Compares the number of trades with that of the default fast = 10, so a value that was
    // accepted but never reached the script would fail here.
    EXPECT_NE(rep["stats"]["trades"], base["stats"]["trades"]);
    EXPECT_NE(rep["notes"].dump().find("The input odd=name is not in the script"),
              std::string::npos);
}

TEST_F(BacktestCommand, BadCommandLinesExitTwoWithASentence) {
    struct Case {
        std::vector<std::string> extra;
        const char* says;
    };
    // Each case is added to a command line that is otherwise complete, so the fault can only come
    // from the extra words. A flag without its value, such as --spread, has to stand last, since a
    // following word would be taken as the value. OHLC is refused because the model names are
    // matched in lower case.
    const Case cases[] = {
        {{"--balance", "0"}, "--balance must be above 0."},
        {{"--risk", "abc"}, "--risk needs a number"},
        {{"--model", "OHLC"}, "--model is open, ohlc, m1 or ticks."},
        {{"--side", "both"}, "--side is long or short."},
        {{"--set", "fast"}, "--set takes name=number"},
        {{"--set", "fast=x"}, "--set takes name=number"},
        {{"--wat", "1"}, "backtest does not take \"--wat\"."},
        {{"--spread"}, "--spread needs a value."},
        {{"--sub", "/nonexistent/m1.csv"}, "cannot read the bars file /nonexistent/m1.csv"},
    };
    for (const auto& c : cases) {
        auto args = host_args(script_, bars_);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Outcome r = run(args);
        EXPECT_EQ(r.code, 2) << c.says;
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // Without --bars there is nothing to run on, which counts as a bad command line too.
    Outcome no_bars = run({script_, "--json"});
    EXPECT_EQ(no_bars.code, 2);
}

TEST_F(BacktestCommand, BadBarFilesAreRefused) {
    // Rows are counted with the header as row 1. The third file has six values under seven columns
    // in its first data row, hence row 2; the last goes from time 2 back to time 1 in its second
    // data row, hence row 3.
    const std::pair<const char*, const char*> cases[] = {
        {"", "is empty"},
        {"t,o,h,l,c\n", "does not start with the line"},
        {"time,open,high,low,close,tick_volume,spread\n1,1,1,1,1,1\n", "row 2"},
        {"time,open,high,low,close,tick_volume,spread\n2,1,1,1,1,1,1\n1,1,1,1,1,1,1\n",
         "not in time order at row 3"},
    };
    int k = 0;
    for (auto [text, says] : cases) {
        auto path = test_bars::write_text("bad" + std::to_string(k++) + ".csv", text);
        Outcome r = run(host_args(script_, path));
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    }
}

TEST_F(BacktestCommand, ARuntimeFaultNamesTheFileAndLine) {
    // The zero length reaches sma through an input, and the call stands on the fourth line of the
    // text. The code is 1, for a fault in the strategy, where bad arguments and bad bar files give
    // 2.
    auto script = test_bars::write_text("fault.tvk",
                                        "strategy \"F\"\ninput n = 0\non bar:\n"
                                        "  x = sma(close, n)\n");
    Outcome r = run(host_args(script, bars_));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, script + ": line 4: sma needs a length from 1 to 10000000, not 0.\n");
}

TEST_F(BacktestCommand, LongTestsThinTheirEquityAndSaySo) {
    // The sample starts at 1700000000 and steps by 900 seconds, so bar 9001 has index 9000 and the
    // time 1708100000. The thinned curve must still end there, with the final balance as its
    // value.
    auto big = test_bars::write_sample_csv("big.csv", 9001);
    json rep = run(host_args(script_, big)).report();
    const auto& eq = rep["equity"];
    ASSERT_LE(eq.size(), tovik::backtest::kMostEquityPoints);
    // A lower bound as well, so that thinning cannot pass by throwing away far more points than
    // the limit asks for.
    EXPECT_GT(eq.size(), 1000u);
    EXPECT_EQ(eq.front()[0], 1700000000);
    EXPECT_EQ(eq.back()[0], 1700000000 + 9000 * 900);
    EXPECT_EQ(eq.back()[1], rep["stats"]["final_balance"]);
    EXPECT_NE(rep["notes"].dump().find("Equity: " + std::to_string(eq.size()) + " of 9001"),
              std::string::npos);
    // 1500 closes fit within the limit: every point stays and no note about thinning may appear.
    json small = run(host_args(script_, test_bars::write_sample_csv("mid.csv", 1500))).report();
    EXPECT_EQ(small["equity"].size(), 1500u);
    EXPECT_EQ(small["notes"].dump().find("Equity:"), std::string::npos);
}

TEST(EquityCurve, KeepsFirstAndLastWithinTheBoundAndDrawdownsOverEveryClose) {
    // The sizes lie on both sides of the limit of 2000 and just past twice that limit, where a
    // step worked out by division is easily one off; 2 and 3 are the shortest curves tried.
    for (std::size_t n : {2u, 3u, 1999u, 2000u, 2001u, 4001u, 100000u}) {
        tovik::backtest::EquityCurve curve;
        curve.start(n, 100, 2000);
        // One dip to 40 at a close the thinning leaves out; the last close becomes 90.
        for (std::size_t i = 0; i < n; ++i)
            curve.add(static_cast<double>(i), i == 1 ? 40.0 : 100.0);
        // finish replaces the value of the last close and adds no point, so the count stays n and
        // the last time stays n - 1.
        curve.finish(90);
        const auto& t = curve.shown();
        EXPECT_LE(t.size(), 2000u) << n;
        EXPECT_EQ(curve.closes(), n);
        EXPECT_EQ(t.front().first, 0) << n;
        EXPECT_EQ(t.back(), std::make_pair(static_cast<double>(n - 1), 90.0)) << n;
        if (n <= 2000) {
            EXPECT_EQ(t.size(), n);
        }
        for (std::size_t i = 1; i < t.size(); ++i)
            EXPECT_LT(t[i - 1].first, t[i].first);
        // The curve starts at 100, so a drawdown has the same number as an amount and as a per
        // cent: 100 down to 40 is 60. With n = 2 the 40 is overwritten by 90, which leaves 10.
        double dip = n == 2 ? 10 : 60;  // with two closes the dip is the last, which became 90
        EXPECT_EQ(curve.max_drawdown(), dip) << n;
        EXPECT_EQ(curve.max_drawdown_pct(), dip) << n;
    }
}

}  // namespace
