// Python strategies: check reads `meta` without running the module, faults keep the Python line,
// resting orders with offsets, expiry and cancels, the job's time limit and a missing Python.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "proc_text.hpp"
#include "script_helpers.hpp"

namespace {

using namespace script_test;

TEST(PyCheck, ReadsMetaWithoutRunningTheModule) {
    std::string marker = temp_path("ran-the-module");
    std::filesystem::remove(marker);
    std::string path = write_text("meta.py",
                                  "meta = {\"name\": \"P\", \"risk\": 1, \"inputs\": "
                                  "{\"n\": 3}}\nopen(" +
                                      json(marker).dump() +
                                      ", \"w\").write(\"x\")\n\ndef on_bar(ctx):\n"
                                      "    pass\n");
    Result r = check(path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ok: {\"name\":\"P\",\"inputs\":{\"n\":3},\"risk\":1}\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PyCheck, FaultsWithTheirLines) {
    struct Case {
        const char* name;
        const char* source;
        const char* error;  // after "FILE"
    } cases[] = {
        {"syntax.py", "meta = {}\n\ndef on_bar(ctx)\n    pass\n", ": line 3: SyntaxError: "},
        {"none.py", "meta = {\"name\": \"N\"}\n", ": the strategy needs a function on_bar(ctx).\n"},
        {"computed.py", "x = 2\nmeta = {\"inputs\": {\"n\": x}}\ndef on_bar(ctx):\n    pass\n",
         ": line 2: meta must be a plain dictionary of texts and numbers.\n"},
        {"risk.py", "meta = {\"risk\": \"high\"}\ndef on_bar(ctx):\n    pass\n",
         ": meta.risk must be a per cent of equity such as \"0.5%\".\n"},
    };
    for (const auto& c : cases) {
        std::string path = write_text(c.name, c.source);
        Result r = check(path);
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_EQ(r.err.rfind(path + c.error, 0), 0u) << c.name << ": " << r.err;
    }
}

TEST(PyRun, ARaiseShowsThePythonLineOfTheFault) {
    struct Case {
        const char* name;
        const char* source;
        const char* error;
    } cases[] = {
        {"raise.py",
         "meta = {}\n\ndef on_bar(ctx):\n    if ctx.index == 30:\n        helper()\n\n"
         "def helper():\n    return 1 / 0\n",
         ": line 8: ZeroDivisionError: division by zero\n"},
        {"top.py", "meta = {}\nimport nothing_called_this\ndef on_bar(ctx):\n    pass\n",
         ": line 2: ModuleNotFoundError: No module named 'nothing_called_this'\n"},
        {"ta.py", "meta = {}\ndef on_bar(ctx):\n    ctx.ta.ema(ctx.close, -1)\n",
         ": line 3: ValueError: ctx.ta.ema needs a length from 1 to 10000000, not -1.\n"},
    };
    std::string bars = sample_csv("py-faults.csv", 60);
    for (const auto& c : cases) {
        std::string path = write_text(c.name, c.source);
        Result r = backtest({path, "--bars", bars, "--json"});
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_EQ(r.err, path + c.error) << c.name;
    }
}

// A bar's orders, exits and texts as the strategy gave them: no stop, a target of 0 (the order is
// skipped), texts beyond ASCII, and a text Python cannot write as UTF-8, which does not read.
TEST(PyRun, AnAnswerKeepsItsDistancesAndTexts) {
    std::string bars = sample_csv("py-answers.csv", 40);
    std::string path = write_text("answers.py",
                                  "def on_bar(ctx):\n"
                                  "    if ctx.index == 5:\n"
                                  "        ctx.buy(target=0.002, why=\"caf\u00e9 \u2615\")\n"
                                  "    if ctx.index == 10:\n"
                                  "        ctx.close_position(\"\")\n"
                                  "        ctx.explain(\"two\\u0000texts\")\n"
                                  "    if ctx.index == 15:\n"
                                  "        ctx.sell(stop=0.001, target=0, why=1.5)\n");
    Result r = backtest({path, "--bars", bars, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    json rep = json::parse(r.out);
    ASSERT_EQ(rep["trades"].size(), 1u) << rep["trades"].dump();
    const json& buy = rep["trades"][0];
    EXPECT_EQ(buy["side"], "buy");
    EXPECT_TRUE(buy["sl"].is_null());
    EXPECT_NEAR(buy["tp"].get<double>(), buy["entry"].get<double>() + 0.002, 1e-9);
    EXPECT_EQ(buy["why"], "caf\u00e9 \u2615");
    EXPECT_EQ(buy["reason"], "exit");
    EXPECT_NE(rep["notes"].dump().find("1 order was skipped"), std::string::npos);
    std::string lone = write_text("lone.py",
                                  "def on_bar(ctx):\n"
                                  "    ctx.buy(why=\"\\ud800\")\n");
    Result bad = backtest({lone, "--bars", bars, "--json"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("did not read"), std::string::npos) << bad.err;
}

// Bars of one quiet hour around the US Non-Farm Payrolls of Friday 5 December 2025 (13:30 UTC),
// then the moves given: {bar time, open, high, low, close}.
std::string nfp_bars(const std::string& name, const std::vector<std::array<double, 5>>& moves) {
    std::ostringstream out;
    out << "time,open,high,low,close,tick_volume,spread\n";
    const double start = 1764936000;  // 2025-12-05 12:00 UTC
    std::map<double, std::array<double, 5>> at;
    for (const auto& m : moves)
        at[m[0]] = m;
    double last = 1.1;
    char line[200];
    for (int i = 0; i < 24; ++i) {
        double t = start + i * 900;
        std::array<double, 5> b = {t, last, last + 0.001, last - 0.001, last};
        if (auto it = at.find(t); it != at.end()) b = it->second;
        std::snprintf(line, sizeof line, "%.0f,%.5f,%.5f,%.5f,%.5f,100,0\n", b[0], b[1], b[2], b[3],
                      b[4]);
        out << line;
        last = b[4];
    }
    return write_text(name, out.str());
}

TEST(PyRun, RestingOrdersFillAtTheirLevelAndGoByCancelAndExpiry) {
    std::string strategy = std::string(TOVIK_SOURCE_DIR) + "/src/host/examples/nfp_breakout.py";
    const double t = 1764936000;
    // Orders go in at the close of the 12:30 bar (the release is 3600 s away): a buy stop at
    // 1.1010 + 3 pips and a sell stop at 1.0990 - 3 pips, stop 0.002, target 0.004.
    struct Case {
        const char* name;
        std::vector<std::array<double, 5>> moves;
        std::vector<double> entries;  // of the trades, in order
    } cases[] = {
        // 12:45 breaks up and fills the buy at its level; the sell is cancelled before 13:00
        // opens. The fall at 13:15 stops the buy out and passes where the sell stop was (1.0987):
        // only the new bracket set at 13:15's close, below that bar's low, sells (1.0947).
        {"cancel",
         {{t + 3 * 900, 1.1, 1.1025, 1.0999, 1.102}, {t + 5 * 900, 1.102, 1.102, 1.095, 1.095}},
         {1.1013, 1.0947}},
        // Nothing moves while the orders live (12:45 to 13:30); the break at 14:00 is too late.
        {"expiry", {{t + 8 * 900, 1.1, 1.106, 1.1, 1.106}}, {}},
    };
    for (const auto& c : cases) {
        Result r =
            backtest({strategy, "--bars", nfp_bars(std::string("nfp-") + c.name + ".csv", c.moves),
                      "--json", "--spread", "0"});
        ASSERT_EQ(r.code, 0) << c.name << r.err;
        json rep = json::parse(r.out);
        ASSERT_EQ(rep["trades"].size(), c.entries.size()) << c.name << rep["trades"].dump();
        for (std::size_t k = 0; k < c.entries.size(); ++k)
            EXPECT_DOUBLE_EQ(rep["trades"][k]["entry"].get<double>(), c.entries[k]) << c.name;
        if (!c.entries.empty()) {
            const json& tr = rep["trades"][0];
            EXPECT_EQ(tr["side"], "buy");
            EXPECT_EQ(tr["entry_time"], t + 3 * 900);
            EXPECT_DOUBLE_EQ(tr["sl"].get<double>(), 1.0993);
            EXPECT_DOUBLE_EQ(tr["tp"].get<double>(), 1.1053);
            EXPECT_EQ(tr["reason"], "stop");
            EXPECT_EQ(tr["origin"], "stop order");
            EXPECT_EQ(tr["why"], "US Non-Farm Payrolls in 60 minutes");
            EXPECT_EQ(rep["trades"][1]["side"], "sell");
            EXPECT_EQ(rep["trades"][1]["why"], "US Non-Farm Payrolls in 15 minutes");
        }
    }
}

TEST(PyProgram, AnEndlessLoopEndsWithinTheJobsTimeLimitAndLeavesNoPython) {
    std::string path =
        write_text("loop.py", "meta = {}\ndef on_bar(ctx):\n    while True:\n        pass\n");
    // Long enough for a slow Python start (a version manager's shim) to reach the loop.
    Result r = run_tovik({"backtest", path, "--bars", sample_csv("loop.csv", 40), "--json"},
                         {{"TOVIK_JOB_SECONDS", "4"}});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err.rfind(path + ": the strategy ran too long (4 s)\n", 0), 0u) << r.err;
    // The harness dies with the engine: no process still runs this file.
    bool left = true;
    for (int i = 0; i < 100 && left; ++i) {
        left = false;
        // A process may end while the walk reads it: its entry then reads as nothing.
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
             it.increment(ec))
            if (proc_text(it->path() / "cmdline").find(path) != std::string::npos) left = true;
        if (left) ::usleep(20000);
    }
    EXPECT_FALSE(left);
}

TEST(PyProgram, WithoutPythonAPythonJobSaysWhatIsMissingAndOthersStillRun) {
    std::string py = write_text("nopy.py", "meta = {}\ndef on_bar(ctx):\n    pass\n");
    std::string js = write_text("nopy.js", "export function onBar(ctx) {}\n");
    std::string tvk = write_text("nopy.tvk", "strategy \"T\"\non bar:\n  x = close\n");
    std::string bars = sample_csv("nopy.csv", 40);
    const std::vector<std::pair<std::string, std::string>> no_python = {{"PATH", "/nonexistent"}};
    Result c = run_tovik({"check", py}, no_python, {"TOVIK_PYTHON"});
    EXPECT_EQ(c.code, 1);
    EXPECT_EQ(c.err, py + ": Python 3 was not found: install Python 3 (python3) or set "
                          "TOVIK_PYTHON to its program to run Python strategies.\n");
    Result b = run_tovik({"backtest", py, "--bars", bars, "--json"}, no_python, {"TOVIK_PYTHON"});
    EXPECT_EQ(b.code, 1);
    EXPECT_EQ(b.err, c.err);
    Result wrong = run_tovik({"check", py}, {{"TOVIK_PYTHON", "/nonexistent/python3"}});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_NE(wrong.err.find("Python 3 was not found at /nonexistent/python3 (TOVIK_PYTHON)"),
              std::string::npos);
    for (const auto& other : {js, tvk}) {
        EXPECT_EQ(run_tovik({"check", other}, no_python, {"TOVIK_PYTHON"}).code, 0) << other;
        EXPECT_EQ(
            run_tovik({"backtest", other, "--bars", bars, "--json"}, no_python, {"TOVIK_PYTHON"})
                .code,
            0)
            << other;
    }
}

TEST(PyRun, AVisualTestRecordsChartFramesAndPrintsDoNotDisturbTheEngine) {
    std::string path = write_text("ui.py", R"(
meta = {"name": "Ui"}

def on_bar(ctx):
    print("chatty strategy", ctx.index)
    ctx.plot("close", ctx.bar["close"])
    if ctx.index % 10 == 0:
        ctx.chart([{"kind": "vline", "time": ctx.time, "label": "b%d" % ctx.index}])
        ctx.dashboard({"title": "Ui", "status": {"text": str(ctx.index)}})
)");
    Result r = backtest({path, "--bars", sample_csv("ui-py.csv", 25), "--json", "--ui"});
    ASSERT_EQ(r.code, 0) << r.err;
    json rep = json::parse(r.out);
    ASSERT_EQ(rep["ui"].size(), 3u);
    EXPECT_EQ(rep["ui"][2][1]["dash"]["status"]["text"], "20");
    EXPECT_EQ(rep["ui_last"]["draw"][0]["label"], "b20");
    EXPECT_EQ(rep["ui_last"]["plots"][0]["points"].size(), 25u);
}

}  // namespace
