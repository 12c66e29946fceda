// Backtest jobs and sweeps against the fake engine: the command line for a matrix of requests,
// the test parts, every refusal's text, the report's host keys, and bar ranges.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "jobs_fixture.hpp"

namespace {

using namespace jobstest;
using tovik::host::backtest_flags;
using tovik::host::select_test_part;

// The numbers here are chosen for their text: json prints them as 1e-05, 0.0001 and 1.0, and kHead
// expects exactly those spellings on the command line.
const json kSpec = {{"name", "EURUSD"},
                    {"point", 1e-05},
                    {"pip", 0.0001},
                    {"tick_size", 1e-05},
                    {"tick_value", 1.0}};
// Order matters, because the vectors are compared whole. The slots 6, 8, 10 and 12 hold the point,
// pip, tick size and tick value, and the full-job test overwrites them by index, so a flag added
// in front of them must move those indices too. The 900 is M15 in seconds, the timeframe a request
// gets when it names none.
const std::vector<std::string> kHead = {
    "--bars", "B",           "--json", "--symbol",     "EURUSD", "--point", "1e-05", "--pip",
    "0.0001", "--tick-size", "1e-05",  "--tick-value", "1.0",    "--tf",    "900"};

// One request and the flags expected after kHead. When sub is true the run also gets a one-minute
// bars file, and tail must then end in "--sub", "S", since the full-job test replaces the last
// argument with S.
struct Case {
    json request;
    std::vector<std::string> tail;
    bool sub = false;
};
// Built once and shared by two tests: one calls backtest_flags directly, the other sends the same
// requests through the whole job. A case added here must therefore also pass the job's own
// refusals, such as the settings' ranges, and name a symbol of the sample data.
const std::vector<Case>& matrix() {
    static const std::vector<Case> cases = {
        {{{"symbol", "EURUSD"}}, {}},
        {{{"symbol", "EURUSD"}, {"settings", "none"}, {"inputs", {1, 2}}}, {}},
        // numbers only, in byte order of the names; "=" in a name passes unchanged
        {{{"symbol", "EURUSD"},
          {"inputs",
           {{"slow", 50}, {"Fast", 2.5}, {"a=b", 1e21}, {"t", "20"}, {"f", true}, {"n", nullptr}}}},
         {"--set", "Fast=2.5", "--set", "a=b=1000000000000000000000", "--set", "slow=50"}},
        {{{"symbol", "EURUSD"},
          {"settings", {{"balance", 5000}, {"risk", 0.5}, {"spread", 0}, {"commission", 7.25}}}},
         {"--balance", "5000", "--risk", "0.5", "--spread", "0", "--commission", "7.25"}},
        // texts and missing values give no flag
        {{{"symbol", "EURUSD"},
          {"settings",
           {{"balance", "-1"}, {"risk", "1"}, {"spread", nullptr}, {"commission", 1e-7}}}},
         {"--commission", "0.0000001"}},
        {{{"symbol", "EURUSD"}, {"settings", {{"side", "long"}, {"ui", true}, {"model", "ticks"}}}},
         {"--side", "long", "--ui", "--model", "ticks", "--sub", "S"},
         true},
        {{{"symbol", "EURUSD"}, {"settings", {{"side", "Long"}, {"ui", 1}, {"model", "OHLC"}}}},
         {}},
        {{{"symbol", "EURUSD"}, {"part", "oos"}, {"settings", {{"ui", true}, {"side", "short"}}}},
         {"--side", "short"}},
        {{{"symbol", "EURUSD"}, {"part", "is"}, {"settings", {{"ui", true}, {"model", "open"}}}},
         {"--ui", "--model", "open"}},
    };
    return cases;
}

TEST(BacktestFlags, MatrixOfRequests) {
    for (const auto& c : matrix()) {
        auto want = kHead;
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        // Without a path for the one-minute file no --sub flag may appear, so the optional is
        // filled just for the cases that expect one.
        auto got = backtest_flags(c.request, kSpec, 900, "B",
                                  c.sub ? std::optional<std::string>("S") : std::nullopt);
        EXPECT_EQ(got, want) << c.request.dump();
    }
    // This spec has no pip and no tick_size. Their flags still appear, with the text null, so the
    // number of arguments stays the same.
    json partial = {{"name", "X"}, {"point", 0.01}, {"tick_value", 0.67}};
    auto got = backtest_flags({{"symbol", "X"}}, partial, 60, "B", std::nullopt);
    // Skipping five arguments passes over --bars B --json --symbol X, so the comparison starts at
    // --point.
    EXPECT_EQ(std::vector<std::string>(got.begin() + 5, got.end()),
              (std::vector<std::string>{"--point", "0.01", "--pip", "null", "--tick-size", "null",
                                        "--tick-value", "0.67", "--tf", "60"}));
}

// The bars in these tests carry their index as time, so the cast to int loses nothing and the
// result reads as a list of positions.
std::vector<int> times_of(const BarList& b) {
    std::vector<int> out;
    for (const auto& x : b)
        out.push_back(static_cast<int>(x.time));
    return out;
}

// Both ends are included: range(0, 5) is six numbers.
std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i)
        out.push_back(i);
    return out;
}

// With 30 bars "is" takes the first 21 and "oos" the last 9, a 70/30 split. The windows w1, w2 and
// w3 divide "is" into 6, 7 and 8 bars. "hold" is the last 6 bars and "select" the 6 before them,
// so "select" straddles the border between "is" and "oos" at bar 21.
TEST(TestParts, SlicesOfThirtyBarsAndOtherSizes) {
    BarList bars;
    for (int i = 0; i < 30; ++i)
        bars.push_back({static_cast<double>(i), 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(times_of(select_test_part(bars, "is")), range(0, 20));
    EXPECT_EQ(times_of(select_test_part(bars, "w1")), range(0, 5));
    EXPECT_EQ(times_of(select_test_part(bars, "w2")), range(6, 12));
    EXPECT_EQ(times_of(select_test_part(bars, "w3")), range(13, 20));
    EXPECT_EQ(times_of(select_test_part(bars, "oos")), range(21, 29));
    EXPECT_EQ(times_of(select_test_part(bars, "hold")), range(24, 29));
    EXPECT_EQ(times_of(select_test_part(bars, "select")), range(18, 23));
    // Part names are matched by exact case, and a name that matches nothing gives the whole list,
    // just as the empty one does.
    EXPECT_EQ(select_test_part(bars, "OOS").size(), 30u);
    EXPECT_EQ(select_test_part(bars, "").size(), 30u);
    // Other sizes: the parts tile the bars as the table says.
    for (std::size_t n : {31u, 97u, 100u, 1001u, 5000u}) {
        // Bars made this way differ in their time alone, which is enough because the parts are
        // compared by size and by the times at their edges.
        BarList b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i].time = static_cast<double>(i);
        auto w1 = select_test_part(b, "w1"), w2 = select_test_part(b, "w2"),
             w3 = select_test_part(b, "w3"), is = select_test_part(b, "is"),
             oos = select_test_part(b, "oos");
        // Sizes such as 31 and 97 do not split evenly at 70 percent, so a border rounded
        // differently in two parts would drop a bar or count one twice, and these sums would no
        // longer match.
        EXPECT_EQ(w1.size() + w2.size() + w3.size(), is.size()) << n;
        EXPECT_EQ(is.size() + oos.size(), n) << n;
        EXPECT_EQ(w2.front().time, w1.back().time + 1) << n;
        EXPECT_EQ(w3.back().time, is.back().time) << n;
        EXPECT_EQ(select_test_part(b, "hold").back().time, static_cast<double>(n - 1));
        // "select" must stop one bar before "hold" starts, or a bar would be in both.
        EXPECT_EQ(select_test_part(b, "select").back().time + 1,
                  select_test_part(b, "hold").front().time);
    }
}

// Runs jobs with the fake strategy engine in place of the real one. Tests steer it through
// environment variables and read what it was given from runs().
struct BacktestJobs : JobsTest {
    BacktestJobs() : JobsTest(FAKE_STRATEGY_ENGINE) {}
    // The null account makes the job use the sample data; LiveJobs passes an account here to get
    // broker history instead.
    json backtest(json request) { return tovik::host::handle_backtest(engine, request, nullptr); }
    // A request that succeeds as it stands, so a test changes just the setting, timeframe or part
    // it is about.
    json eurusd(json settings = json::object(), std::string tf = "M15") {
        return {{"script", "strategy \"A\"\non bar:\n  exit\n"},
                {"symbol", "EURUSD"},
                {"tf", tf},
                {"settings", settings}};
    }
};

// The same matrix through the whole job against the fake engine: the argument list it ran with,
// the job files in their places, the sample symbol's own description.
TEST_F(BacktestJobs, SettingsOutOfTheirRangeAreRefusedWithASentence) {
    // Zero is refused for the balance but is a legal spread: the matrix runs a spread of 0 through
    // the same job.
    const std::pair<json, const char*> cases[] = {
        {{{"balance", 0}}, "The starting balance must be above 0."},
        {{{"balance", -5}}, "The starting balance must be above 0."},
        {{{"spread", -1}}, "The spread cannot be below 0."},
        {{{"commission", -0.5}}, "The commission cannot be below 0."},
        {{{"risk", -2}}, "The risk cannot be below 0."},
    };
    for (const auto& [settings, sentence] : cases) {
        const json r = backtest({{"symbol", "EURUSD"},
                                 {"script", "strategy \"A\"\non bar:\n  exit\n"},
                                 {"settings", settings}});
        EXPECT_EQ(r["ok"], false) << settings;
        // The sentence is searched for in the whole reply, so this test fixes its wording and not
        // the key that carries it.
        EXPECT_EQ(r.dump().find(sentence) != std::string::npos, true) << r.dump();
    }
}

TEST_F(BacktestJobs, TheMatrixAsTheEngineReceivesIt) {
    for (const auto& c : matrix()) {
        json req = c.request;
        // The matrix leaves the script out because the flags do not depend on it; the job gets one
        // here.
        req["script"] = "strategy \"A\"\non bar:\n  exit\n";
        ASSERT_EQ(backtest(req)["ok"], true) << req.dump();
        // A job first runs the engine's check and then the backtest, so the last logged run is the
        // one with the flags.
        auto args = runs().back()["args"].get<std::vector<std::string>>();
        // Stops the test before args[1] and args[3] are read from a list that is too short.
        ASSERT_GE(args.size(), 4u);
        EXPECT_EQ(args[0], "backtest");
        EXPECT_TRUE(args[1].ends_with("-s.tvk")) << args[1];
        EXPECT_TRUE(args[3].ends_with("-b.csv")) << args[3];
        // The real path differs from run to run. Once its ending is checked it is replaced by the
        // letter kHead uses, so the lists can be compared whole; the one-minute file below gets
        // the same treatment.
        args[3] = "B";
        if (c.sub) {
            EXPECT_TRUE(args.back().ends_with("-m1.csv")) << args.back();
            args.back() = "S";
        }
        auto want = kHead;
        // The job takes these numbers from the symbol's entry in the engine and not from kSpec, so
        // the expected texts are printed from that entry.
        const json& spec = engine.symbol_specs[0];
        want[6] = spec["point"].dump();
        want[8] = spec["pip"].dump();
        want[10] = spec["tick_size"].dump();
        want[12] = spec["tick_value"].dump();
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        // Dropping "backtest" and the script path leaves a list that starts at --bars, where kHead
        // starts.
        EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()), want) << req.dump();
    }
    // Job files must be gone once the replies are back, whatever the case.
    EXPECT_EQ(leftover_job_files(), 0u);
}

TEST_F(BacktestJobs, RefusalsSayWhyInTheirOwnWords) {
    EXPECT_EQ(backtest({{"symbol", "EURUSD"}, {"tf", "W1"}})["error"],
              "W1 is not a timeframe the tester knows (M1, M5, M15, M30, H1, H4, D1)");
    EXPECT_EQ(backtest(eurusd({{"from", 2e9}, {"to", 1e9}}))["error"],
              "The To date is before the From date.");
    EXPECT_EQ(backtest({{"symbol", "BTCUSD"}})["error"],
              "BTCUSD is not in the sample data (it has EURUSD, GBPUSD, USDJPY, XAUUSD).");
    // Equal dates pass the check on their order and go on to the refusal for an empty range.
    EXPECT_EQ(backtest(eurusd({{"from", 1e9}, {"to", 1e9}}))["error"],
              "EURUSD M15 has no bars in that date range of the sample data. Widen the dates or "
              "pick a shorter timeframe.");
    // Both dates are included: 28 steps of 900 seconds hold 29 bars, one short of the minimum. The
    // request with 29 steps below holds 30 and runs.
    EXPECT_EQ(backtest(eurusd({{"from", kStart}, {"to", kStart + 900 * 28}}))["error"],
              "EURUSD M15 has only 29 bars in that date range of the sample data. Widen the dates "
              "or pick a shorter timeframe.");
    // The 200 quarters of the sample are 50 hours, which fall on 3 days.
    EXPECT_EQ(backtest(eurusd({}, "D1"))["error"],
              "EURUSD D1 has only 3 bars in that date range of the sample data. Widen the dates or "
              "pick a shorter timeframe.");
    EXPECT_EQ(backtest(eurusd({{"from", kStart}, {"to", kStart + 900 * 29}}))["ok"], true);
    EXPECT_EQ(leftover_job_files(), 0u);
}

TEST_F(BacktestJobs, ACompileFaultAnswersBeforeAnyBar) {
    // The fake engine's check exits with code 1 and prints the text below. Both variables last
    // until the end of the test, when ScopedEnv goes out of scope.
    ScopedEnv code("TOVIK_TEST_FAKE_CHECK_CODE", "1");
    ScopedEnv err("TOVIK_TEST_FAKE_CHECK_ERR", "x.tvk: line 2: bad.\n");
    // The symbol is not even in the sample: the check's answer comes first.
    json r = backtest({{"script", "x"}, {"symbol", "NOPE"}, {"tf", "W1"}});
    // The message is taken apart: the file name goes, the number after "line" becomes its own key,
    // and the rest is the error.
    EXPECT_EQ(r, (json{{"ok", false}, {"line", 2}, {"error", "bad."}}));
    // A single logged run proves that no backtest was started after the failed check.
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0]["args"][0], "check");
}

TEST_F(BacktestJobs, TheEnginesMessageAfterItsFileName) {
    // The text after the script's file name is kept, for .tvk, .js and .py alike, and lines
    // printed before it are dropped. A message without such a name is trimmed and kept whole, so
    // "tovik: --model" keeps its prefix. Blank output gets a sentence of its own, so the error is
    // not left empty.
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/1-2-s.tvk: line 9: ema needs a length.\n", "line 9: ema needs a length."},
        {"junk\n/tmp/1-2-s.js: TypeError: x\n", "TypeError: x"},
        {"/tmp/1-2-s.py: boom", "boom"},
        {"/tmp/1-2-s.tvk: the strategy ran too long (300 s)\n",
         "the strategy ran too long (300 s)"},
        {"  tovik: --model is open, ohlc, m1 or ticks.\n",
         "tovik: --model is open, ohlc, m1 or ticks."},
        {"", "The engine stopped without a message."},
        {" \n ", "The engine stopped without a message."},
    };
    for (auto [err, says] : cases) {
        // The script's check still passes here; the failure comes from the backtest run, and its
        // line number stays inside the error text.
        ScopedEnv code("TOVIK_TEST_FAKE_BT_CODE", "3");
        ScopedEnv e("TOVIK_TEST_FAKE_BT_ERR", err);
        EXPECT_EQ(backtest(eurusd()), (json{{"ok", false}, {"error", says}})) << err;
    }
}

TEST_F(BacktestJobs, TheReportGetsTheHostsKeys) {
    json r = backtest(eurusd());
    ASSERT_EQ(r["ok"], true) << r.dump();
    json rep = r["report"];
    EXPECT_EQ(rep["name"], "Fake");
    // The notes come from the engine's report. The host has none to add on sample data, so the
    // list passes through unchanged.
    EXPECT_EQ(rep["notes"], json::array({"Fills: ohlc model."}));
    EXPECT_EQ(rep["sample"], "SAMPLE DATA (synthetic, not market prices)");
    EXPECT_EQ(rep["data"], "sample");
    EXPECT_EQ(rep["bars_used"], 200);
    // The range holds the opening times of the first and last tested bar: 200 bars end 199 steps
    // after the first.
    EXPECT_EQ(rep["range"], json::array({kStart, kStart + 199 * 900}));

    json oos = eurusd();
    oos["part"] = "oos";
    rep = backtest(oos)["report"];
    // The last 30 percent of 200 bars is 60, starting at bar 140. bars_used and range describe the
    // tested part, not the whole history.
    EXPECT_EQ(rep["bars_used"], 60);
    EXPECT_EQ(rep["range"], json::array({kStart + 140 * 900, kStart + 199 * 900}));
    // The bars file holds exactly the tested part.
    const json run = runs().back();
    const std::string csv = run["files"][run["args"][3].get<std::string>()];
    // One header line and 60 bars make 61 line ends.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 61);
    EXPECT_TRUE(csv.starts_with("time,open,high,low,close,tick_volume,spread\n" +
                                std::to_string(static_cast<long long>(kStart + 140 * 900)) + ","));

    // An engine that prints null is treated as giving an empty report, which leaves just the
    // host's four keys: sample, data, bars_used and range.
    ScopedEnv null_out("TOVIK_TEST_FAKE_BT_OUT", "null");
    rep = backtest(eurusd())["report"];
    EXPECT_EQ(rep.size(), 4u) << rep.dump();
    EXPECT_FALSE(rep.contains("notes"));
}

TEST_F(BacktestJobs, ReportsThatDoNotRead) {
    {
        // The inner block ends this setting before the same variable is set again below.
        ScopedEnv out("TOVIK_TEST_FAKE_BT_OUT", "{\"name\": ");
        std::string e = backtest(eurusd())["error"];
        EXPECT_TRUE(e.starts_with("report: [json.exception.parse_error")) << e;
    }
    // An array is valid JSON, so it passes the parser and is refused for its kind instead.
    ScopedEnv out("TOVIK_TEST_FAKE_BT_OUT", "[1, 2]");
    EXPECT_EQ(backtest(eurusd())["error"],
              "report: the engine printed array where a report object belongs.");
}

TEST_F(BacktestJobs, TheFormingBarIsNeverTested) {
    // Whole seconds keep the quarter below exact, so its time can be compared for equality.
    const double now = std::floor(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    // The opening time of the quarter that is still running. For example, at 1000 seconds fmod
    // gives 100, so the quarter opened at 900.
    const double this_quarter = now - std::fmod(now, 900);
    // 40 quarters of minutes up to the minute now: the last quarter is still forming.
    set_minutes("EURUSD", minutes(this_quarter - 39 * 900, 39 * 15 + 1));
    json r = backtest(eurusd());
    ASSERT_EQ(r["ok"], true) << r.dump();
    // The 40th quarter has a single minute, so 39 bars are tested and the last of them opened one
    // quarter before the running one.
    EXPECT_EQ(r["report"]["bars_used"], 39);
    EXPECT_EQ(r["report"]["range"][1], this_quarter - 900);
}

// The one-minute bars of the whole tested range, even beyond the newest 5000 that charts get.
TEST_F(BacktestJobs, OneMinuteBarsCoverTheWholeRange) {
    // 12000 minutes make 800 quarters, and the tested 70 percent alone needs more than 5000 of
    // those minutes.
    set_minutes("EURUSD", minutes(kStart, 12000));
    json req = eurusd({{"model", "m1"}});
    req["part"] = "is";
    ASSERT_EQ(backtest(req)["ok"], true);
    json run = runs().back();
    auto args = run["args"].get<std::vector<std::string>>();
    ASSERT_EQ(args[args.size() - 2], "--sub");
    // The fake engine's log keeps the contents of the job files, so they can be read here although
    // the job has already deleted them.
    const std::string m1 = run["files"][args.back()];
    // "is" of 800 quarters is 560 quarters: 8400 minutes from the first.
    EXPECT_EQ(std::count(m1.begin(), m1.end(), '\n'), 8401);
    EXPECT_TRUE(m1.find("\n" + std::to_string(static_cast<long long>(kStart)) + ",") !=
                std::string::npos);
    // Minute 8400 opens the first quarter after the tested part. Its absence shows that the file
    // ends with the last tested bar and gives the engine no later prices.
    EXPECT_TRUE(m1.find("\n" + std::to_string(static_cast<long long>(kStart + 8400 * 60)) + ",") ==
                std::string::npos);

    // On M1 there is nothing smaller; without bars no file.
    EXPECT_EQ(backtest(eurusd({{"model", "ticks"}}, "M1"))["ok"], true);
    args = runs().back()["args"].get<std::vector<std::string>>();
    EXPECT_EQ(std::find(args.begin(), args.end(), "--sub"), args.end());
    // The model the user chose is still passed on, even with no smaller bars to go with it.
    EXPECT_EQ(args[std::find(args.begin(), args.end(), "--model") - args.begin() + 1], "ticks");
    EXPECT_EQ(leftover_job_files(), 0u);
}

TEST_F(BacktestJobs, TwoBacktestsAtOnceKeepTheirFilesApart) {
    // Both models need one-minute bars, so each job writes the full set of three files while the
    // other is running.
    json a = eurusd({{"model", "m1"}}), b = eurusd({{"model", "ticks"}});
    json ra, rb;
    std::thread t([&] { ra = backtest(a); });
    rb = backtest(b);
    // The reply ra is written by the other thread, so it may be read just after the join.
    t.join();
    EXPECT_EQ(ra["ok"], true);
    EXPECT_EQ(rb["ok"], true);
    // A set keeps a path once. If the two jobs shared a file name, the count would fall below 8.
    std::set<std::string> files;
    for (const auto& run : runs())
        for (const auto& [path, bytes] : run["files"].items())
            files.insert(path);
    EXPECT_EQ(files.size(), 8u);  // two checks, then script, bars and minutes twice
    EXPECT_EQ(leftover_job_files(), 0u);
}

TEST_F(BacktestJobs, SweepsRunEveryValueOrAnswerTheFirstFailure) {
    auto sweep = [&](json req) { return tovik::host::run_sweep(engine, req, nullptr); };
    json base = eurusd();
    // The swept input already has a value, 99, which the sweep must replace; "keep" has to reach
    // the engine unchanged.
    base["inputs"] = {{"len", 99}, {"keep", 3}};
    const json refused = {{"ok", false}, {"error", "give one input and 1-25 values"}};
    json req = base;
    req["input"] = "len";
    req["values"] = json::array();
    EXPECT_EQ(sweep(req), refused);
    // 26 values are one more than the limit, the empty list above is one fewer than the minimum,
    // and the request below has a legal list but no input name. All three get the same refusal.
    req["values"] = json(std::vector<int>(26, 1));
    EXPECT_EQ(sweep(req), refused);
    req.erase("input");
    req["values"] = {1};
    EXPECT_EQ(sweep(req), refused);

    req = base;
    req["input"] = "len";
    std::vector<json> values;
    for (int i = 1; i <= 25; ++i)
        values.push_back(i);
    // Inputs go to the engine as numbers only, so this value tests a point that runs without a
    // flag for the swept input.
    values[1] = "text";
    req["values"] = values;
    json r = sweep(req);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["input"], "len");
    EXPECT_EQ(r["sample"], "SAMPLE DATA (synthetic, not market prices)");
    ASSERT_EQ(r["points"].size(), 25u);
    // The point reports the value as it was asked for, though no flag carried it.
    EXPECT_EQ(r["points"][1]["value"], "text");
    EXPECT_EQ(r["points"][0]["stats"], (json{{"net", 1.5}, {"trades", 2}}));
    std::vector<std::string> sets;
    for (const auto& run : runs()) {
        // The log also holds the script's check, which has no inputs to compare.
        if (run["args"][0] != "backtest") continue;
        auto a = run["args"].get<std::vector<std::string>>();
        std::string s;
        // Stopping one short of the end keeps a[i + 1] inside the list.
        for (std::size_t i = 0; i + 1 < a.size(); ++i)
            if (a[i] == "--set") s += a[i + 1] + " ";
        sets.push_back(s);
    }
    ASSERT_EQ(sets.size(), 25u);
    // The swept value has replaced the 99, and the names stay in byte order, so "keep" comes
    // before "len".
    EXPECT_EQ(sets[0], "keep=3 len=1 ");
    EXPECT_EQ(sets[1], "keep=3 ");  // a text value: the script's own default
    EXPECT_EQ(sets[24], "keep=3 len=25 ");

    clear_log();
    ScopedEnv fail("TOVIK_TEST_FAKE_BT_FAIL_AT", "3");
    ScopedEnv err("TOVIK_TEST_FAKE_BT_ERR", "/tmp/x.tvk: line 5: broke\n");
    req["values"] = {1, 2, 3, 4};
    // One failed run refuses the whole sweep: the reply has no points, not even those of the runs
    // that worked.
    EXPECT_EQ(sweep(req), (json{{"ok", false}, {"error", "line 5: broke"}}));
}

TEST_F(BacktestJobs, BarRangesOnTheSampleMarket) {
    auto range_of = [&](json body) { return tovik::host::bars_range(engine, body, nullptr); };
    // Both ends are included and need not fall on a bar: the bars at 3600 and 7200 seconds lie
    // inside, and the half second adds none.
    json r = range_of(
        {{"symbol", "EURUSD"}, {"tf", "H1"}, {"from", kStart + 3600}, {"to", kStart + 7200.5}});
    ASSERT_EQ(r["ok"], true);
    ASSERT_EQ(r["bars"].size(), 2u);
    EXPECT_EQ(r["bars"][0][0], kStart + 3600);
    EXPECT_EQ(range_of({{"symbol", "EURUSD"}})["bars"].size(), 200u);  // M15 by default
    // A "from" that is not a number counts as no limit.
    EXPECT_EQ(range_of({{"symbol", "EURUSD"}, {"from", "x"}})["bars"].size(), 200u);
    EXPECT_EQ(range_of({{"symbol", "EURUSD"}, {"tf", "W1"}}),
              (json{{"ok", false}, {"error", "unknown timeframe W1"}}));
    EXPECT_EQ(range_of({{"symbol", "NOPE"}}),
              (json{{"ok", false}, {"error", "unknown symbol NOPE"}}));
    // A range past the end of the data gives an empty list here, where a backtest would refuse it.
    EXPECT_EQ(range_of({{"symbol", "EURUSD"}, {"from", kStart + 9e9}})["bars"].size(), 0u);
}

}  // namespace

namespace {

using namespace jobstest;

// Sends requests through the router rather than straight to the handlers. The registry is loaded
// from the test's own directory, with a callback that does nothing.
struct RouterJobs : JobsTest {
    RouterJobs() : JobsTest(FAKE_STRATEGY_ENGINE) {
        engine.registry = tovik::accounts::load_registry(dir / "accounts.json", engine.engine_exe,
                                                         [](const std::string&, const json&) {});
    }
    tovik::app::Reply post(const std::string& path, const json& body) {
        return tovik::host::route_host_call(engine, "POST", path, body, false);
    }
};

TEST_F(RouterJobs, TheFourRoutesReachTheirHandlers) {
    // The query string must not keep the path from matching its route. The script is a number on
    // purpose: the check still runs, on a .tvk file.
    auto check = post("/api/check?x=1", {{"script", 5}});
    ASSERT_TRUE(check.resolved);
    EXPECT_EQ(check.value["summary"], "ok: \"Fake\", risk 0.5% · no inputs");
    EXPECT_TRUE(runs().back()["args"][1].get<std::string>().ends_with("-s.tvk"));
    EXPECT_EQ(post("/api/backtest", {{"symbol", "EURUSD"}}).value["ok"], true);
    // A null body is read as a request without input or values, so it gets the ordinary refusal
    // and not a crash.
    EXPECT_EQ(post("/api/sweep", nullptr).value["error"], "give one input and 1-25 values");
    EXPECT_EQ(post("/api/bars_range", {{"symbol", "EURUSD"}, {"tf", "D1"}}).value["bars"].size(),
              3u);
    // An engine that cannot be started shows up in two ways: the check's call is rejected with an
    // error text, while the backtest resolves to a reply with ok false.
    engine.engine_exe = (dir / "missing").string();
    auto failed = post("/api/check", {{"script", ""}});
    EXPECT_FALSE(failed.resolved);
    EXPECT_TRUE(failed.error.starts_with("tovik: ")) << failed.error;
    EXPECT_EQ(post("/api/backtest", {{"symbol", "EURUSD"}}).value["ok"], false);
}

}  // namespace

#include "../accounts/live_harness.hpp"

namespace {

using namespace jobstest;

double now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A broker with EURUSDm whose history runs every timeframe back to `first_of[tf]` and up to the
// last completed bar; M1 requests fail while `no_minutes` is set. A request the host gave up on
// may still be answered while the test goes on, so what the broker reads is locked, and it is
// declared before the harness, whose end waits for the broker's thread.
struct LiveJobs : JobsTest {
    std::mutex broker_lock;
    // The opening time of the oldest bar by timeframe. One that is not listed has 5000 completed
    // bars.
    std::map<std::string, double> first_of;
    // Atomic because the test changes it while the broker's thread may be reading it outside the
    // lock.
    std::atomic<bool> no_minutes = false;
    tovik::test::LiveHarness live;
    // The broker's replies here are long histories, slow to build under a sanitizer: the host
    // waits for them as long as it would for a real terminal.
    ScopedEnv patient{"TOVIK_TEST_WAIT_MS_PER_S", "1000"};

    void set_first(const std::string& tf, double t) {
        std::lock_guard g(broker_lock);
        first_of[tf] = t;
    }

    LiveJobs() : JobsTest(FAKE_STRATEGY_ENGINE) {
        // The account knows this one market, so sample names such as EURUSD and XAUUSD must be
        // refused here.
        live.account->symbols.set(json::array({{{"name", "EURUSDm"},
                                                {"point", 1e-05},
                                                {"pip", 0.0001},
                                                {"tick_size", 1e-05},
                                                {"tick_value", 1.0}}}));
        live.bridge = [this](const json& req) -> std::optional<json> {
            if (req.value("type", "") != "bar") return json::object();
            const std::string tf = req.value("timeframe", "");
            if (tf == "M1" && no_minutes) return json{{"type", "error"}, {"error", "no M1 here"}};
            const double T = static_cast<double>(tovik::accounts::timeframe_seconds(tf));
            // Rounding down gives the bar still forming, and one step back the last completed one:
            // at 10000 seconds with T of 900 that is 9900, then 9000.
            const double last = std::floor(now_s() / T) * T - T;
            std::unique_lock g(broker_lock);
            const auto known = first_of.find(tf);
            const double first = known != first_of.end() ? known->second : last - 4999 * T;
            // The value is copied by now, so the long history below is built without holding up
            // set_first.
            g.unlock();
            double lo = first, hi = last;
            // Requests come in two shapes: from "since" to "until" with both ends included, or
            // "count" bars that end before "before".
            if (req.contains("since")) {
                lo = std::max(lo, req["since"].get<double>());
                hi = std::min(hi, req["until"].get<double>());
            } else {
                // The newest bar must open strictly before "before": with T of 900, 1800 gives the
                // bar at 900, while 1801 gives the one at 1800. That bar is counted too, hence
                // count - 1 below.
                hi = std::min(hi, std::ceil(req["before"].get<double>() / T) * T - T);
                lo = std::max(lo, hi - (req["count"].get<double>() - 1) * T);
            }
            json rows = json::array();
            // A start between two bars moves up to the next opening time, so the rows stay on the
            // timeframe's grid.
            for (double t = std::ceil(lo / T) * T; t <= hi; t += T)
                rows.push_back({{"time", t},
                                {"open", 1.1},
                                {"high", 1.1003},
                                {"low", 1.0997},
                                {"close", 1.1001},
                                {"tick_volume", 5},
                                {"spread", 12}});
            return json{{"type", "bars"}, {"bars", rows}};
        };
    }
    json backtest(json settings, std::string symbol = "EURUSDm") {
        return tovik::host::handle_backtest(engine,
                                            {{"script", "strategy \"A\"\non bar:\n  exit\n"},
                                             {"symbol", symbol},
                                             {"tf", "M15"},
                                             {"settings", settings}},
                                            live.account);
    }
};

TEST_F(LiveJobs, ABacktestRunsOnTheBrokersHistoryOverItsRange) {
    const double quarter = std::floor(now_s() / 900) * 900;
    // From 100 quarters back to 41 quarters back, both included, is 60 bars.
    json r = backtest({{"from", quarter - 100 * 900}, {"to", quarter - 41 * 900}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["report"]["data"], "broker");
    // Broker data carries no sample label. Reading a key that is absent also gives null, so this
    // holds with or without the key.
    EXPECT_EQ(r["report"]["sample"], nullptr);
    EXPECT_EQ(r["report"]["bars_used"], 60);
    EXPECT_EQ(r["report"]["range"], json::array({quarter - 100 * 900, quarter - 41 * 900}));
    EXPECT_EQ(r["report"]["notes"], json::array({"Fills: ohlc model."}));
    const json asked = live.bridge_seen.back();
    EXPECT_EQ(asked["timeframe"], "M15");
    EXPECT_EQ(asked["since"], quarter - 100 * 900);

    // Without dates the newest 10000 bars are asked for; the broker holds 5000 of them.
    r = backtest(json::object());
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["report"]["bars_used"], 5000);

    json bars = tovik::host::bars_range(
        engine, {{"symbol", "EURUSDm"}, {"tf", "H1"}, {"from", quarter - 86400}}, live.account);
    ASSERT_EQ(bars["ok"], true);
    const double hour = std::floor(now_s() / 3600) * 3600;
    // The last completed hour opened at hour - 3600. If the quarter is 10:15, the hours run from
    // 11:00 yesterday to 9:00 today, 23 bars: 22.75 hours cut to 22, plus 1.
    EXPECT_EQ(bars["bars"].size(),
              static_cast<std::size_t>((hour - 3600 - (quarter - 86400)) / 3600) + 1);
    EXPECT_FALSE(bars.contains("capped"));

    // The bridge gets the timeframe name as given, whatever the tester knows of it.
    for (const char* tf : {"W1", "h1"}) {
        tovik::host::bars_range(engine, {{"symbol", "EURUSDm"}, {"tf", tf}}, live.account);
        EXPECT_EQ(live.bridge_seen.back()["timeframe"], tf);
    }
}

TEST_F(LiveJobs, RefusalsAndNotesSayWhatTheBrokerSent) {
    EXPECT_EQ(backtest({}, "EURUSD")["error"],
              "EURUSD is not a market on this account. Pick one from the Market list.");

    // A range longer than the cap starts at the first bar the broker sent.
    const double quarter = std::floor(now_s() / 900) * 900;
    // 250,000 quarters exceed the cap of 200,000, yet the test still runs, on what the broker
    // sends.
    json r = backtest({{"from", quarter - 250000 * 900.0}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["report"]["notes"][0],
              "The range is longer than 200,000 M15 bars: the test starts at the first bar the "
              "broker sent.");

    // No one-minute bars: the test runs on the bars alone, with the note first.
    no_minutes = true;
    r = backtest({{"model", "m1"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    // The broker's own words stand in the brackets, and the host's note comes ahead of the
    // engine's notes.
    EXPECT_EQ(r["report"]["notes"][0],
              "No one-minute history from the broker (no M1 here): bars are modelled from their "
              "own open, high, low and close.");
    json run = runs().back();
    auto args = run["args"].get<std::vector<std::string>>();
    // The flag and its file are still there when the broker has no minutes; the file is what
    // bars_csv gives for no bars.
    ASSERT_EQ(args[args.size() - 2], "--sub");
    EXPECT_EQ(run["files"][args.back()], tovik::host::bars_csv({}));

    // One-minute history that stops short of the range's start.
    no_minutes = false;
    set_first("M15", quarter - 25000 * 900.0);
    // The minutes begin 1000 minutes before the running quarter, far later than the 25,000
    // quarters under test.
    set_first("M1", quarter - 1000 * 60.0);
    r = backtest({{"model", "ticks"}, {"from", quarter - 25000 * 900.0}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["report"]["notes"][0],
              "The broker's one-minute history does not reach the start of the range: the first "
              "bars are modelled from their own open, high, low and close.");
    run = runs().back();
    args = run["args"].get<std::vector<std::string>>();
    const std::string m1 = run["files"][args.back()];
    // One header and 1000 minutes: those of the running quarter are left out, as its bar is not
    // tested.
    EXPECT_EQ(std::count(m1.begin(), m1.end(), '\n'), 1000 + 1);

    // The broker silent: the refusal names the timeframe and the bridge's words.
    live.bridge = [](const json&) -> std::optional<json> {
        return json{{"type", "error"}, {"error", "not connected"}};
    };
    EXPECT_EQ(backtest({})["error"],
              "The broker sent no EURUSDm M15 history (not connected). Open that chart once so "
              "MT5 downloads it, then try again.");
    // For a range of bars the broker's words are passed on bare, without the advice a backtest
    // adds.
    EXPECT_EQ(tovik::host::bars_range(engine, {{"symbol", "EURUSDm"}}, live.account),
              (json{{"ok", false}, {"error", "not connected"}}));
    EXPECT_EQ(leftover_job_files(), 0u);
}

TEST_F(LiveJobs, ASweepOnBrokerDataSaysSoAndStopsAtTheFirstRefusal) {
    json req = {{"script", "strategy \"A\"\non bar:\n  exit\n"},
                {"symbol", "EURUSDm"},
                {"tf", "M15"},
                {"input", "n"},
                {"values", {1, 2}}};
    json r = tovik::host::run_sweep(engine, req, live.account);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["sample"], nullptr);
    EXPECT_EQ(r["points"].size(), 2u);
    // XAUUSD is in the sample data but not on this account. With an account given, the sweep must
    // refuse it and not fall back to the sample.
    req["symbol"] = "XAUUSD";
    EXPECT_EQ(tovik::host::run_sweep(engine, req, live.account)["error"],
              "XAUUSD is not a market on this account. Pick one from the Market list.");
}

}  // namespace
