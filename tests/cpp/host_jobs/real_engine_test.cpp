// The host's strategy jobs with the real engine: a check, a backtest in each fill model and a
// sweep, end to end through job files and the engine's report; Python jobs that start helpers or
// read their environment.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>

#include "../support/marked_processes.hpp"
#include "core/sandbox.hpp"
#include "jobs_fixture.hpp"

namespace {

using namespace jobstest;

// The title, the risk and the one input return in the summary the check test expects word for
// word, so a change to any of them changes that string too.
const char* kWatchRig =
    "strategy \"EURUSD above 1.1\" (risk: 0.5%)\n\ninput level = 1.1\n\non bar:\n"
    "  a = atr(14)\n  if close crosses above level and position == 0:\n"
    "    buy stop: a * 2, target: a * 3\n"
    "    explain \"EURUSD trades above 1.1\", close\n";

const char* kCross =
    "strategy \"Cross\" (risk: 1%)\ninput fast = 5\ninput slow = 20\non bar:\n"
    "  a = atr(14)\n  if ema(close, fast) crosses above ema(close, slow):\n"
    "    buy stop: a * 2, target: a * 2\n"
    "  if ema(close, fast) crosses below ema(close, slow):\n"
    "    sell stop: a * 2, target: a * 2\n";

// Replaces the base fixture's 3000 minutes with 20000. At M15 that is 1333 whole bars instead of
// 200, and since the prices repeat a ramp every 37 minutes, the averages of a crossing strategy
// have many chances to cross.
struct RealEngine : JobsTest {
    RealEngine() : JobsTest(std::string(TOVIK_BUILD_DIR) + "/tovik") {
        set_minutes("EURUSD", minutes(kStart, 20000));
    }
};

// A script the engine rejects is still a successful call: the result holds a value whose "ok" is
// false. The result itself is false only when no answer could be had, as when the engine cannot
// start.
TEST_F(RealEngine, ChecksAnswerWithTheSummaryOrTheLine) {
    auto ok = tovik::host::check_script(engine, kWatchRig);
    ASSERT_TRUE(ok) << ok.error;
    EXPECT_EQ(*ok.value,
              (json{{"ok", true},
                    {"summary", "ok: \"EURUSD above 1.1\", risk 0.5% · inputs level 1.1"}}));
    auto bad = tovik::host::check_script(engine, "strategy \"B\"\non bar:\n  buy stop 2\n");
    ASSERT_TRUE(bad);
    // The offending statement is the script's third line, counted from 1.
    EXPECT_EQ(
        *bad.value,
        (json{{"ok", false}, {"line", 3}, {"error", "expected \":\" after stop, found \"2\"."}}));
}

TEST_F(RealEngine, BacktestsInEveryModel) {
    for (const char* model : {"open", "ohlc", "m1", "ticks"}) {
        // The request overrides the script's own fast = 5 with 4 and leaves slow at its default of
        // 20.
        json req = {{"script", kCross},
                    {"symbol", "EURUSD"},
                    {"tf", "M15"},
                    {"settings", {{"model", model}, {"commission", 2}, {"spread", 5}}},
                    {"inputs", {{"fast", 4}}}};
        json r = tovik::host::handle_backtest(engine, req, nullptr);
        ASSERT_EQ(r["ok"], true) << model << ": " << r.dump();
        const json& rep = r["report"];
        EXPECT_EQ(rep["name"], "Cross");
        EXPECT_EQ(rep["bars"], rep["bars_used"]);
        EXPECT_GT(rep["stats"]["trades"].get<int>(), 0) << model;
        // The first note must name the model asked for, so a model that was dropped on the way to
        // the engine fails here even if the trades look plausible.
        EXPECT_TRUE(rep["notes"][0].get<std::string>().starts_with(std::string("Fills: ") + model));
        if (std::string(model) == "m1") {
            EXPECT_NE(rep["notes"][0].get<std::string>().find(" given)"), std::string::npos);
        }
    }
    EXPECT_EQ(leftover_job_files(), 0u);
}

TEST_F(RealEngine, SweepAndARuntimeFault) {
    json req = {{"script", kCross},
                {"symbol", "EURUSD"},
                {"tf", "M15"},
                {"input", "slow"},
                {"values", {10, 20, 30}}};
    json r = tovik::host::run_sweep(engine, req, nullptr);
    ASSERT_EQ(r["ok"], true) << r.dump();
    ASSERT_EQ(r["points"].size(), 3u);
    // Only slow differs between the points, so unequal statistics for 10 and 30 show that each
    // value really reached its run.
    EXPECT_NE(r["points"][0]["stats"], r["points"][2]["stats"]);
    // The braces make a one-element array, [0], not the number 0. The value passes through to the
    // script and fails when ema is evaluated; the whole reply is then the error, without any
    // points.
    req["values"] = {0};
    EXPECT_EQ(
        tovik::host::run_sweep(engine, req, nullptr),
        (json{{"ok", false}, {"error", "line 6: ema needs a length from 1 to 10000000, not 0."}}));
}

}  // namespace

namespace {

using namespace jobstest;

// Keeps the base fixture's 3000 minutes, 200 bars at M15, which is enough where a test looks at
// how the job ends and not at its trades.
struct RealPythonJobs : JobsTest {
    RealPythonJobs() : JobsTest(std::string(TOVIK_BUILD_DIR) + "/tovik") {}
    json backtest(const std::string& script) {
        return tovik::host::handle_backtest(
            engine, {{"script", script}, {"symbol", "EURUSD"}, {"tf", "M15"}}, nullptr);
    }
};

TEST_F(RealPythonJobs, HelpersEndWithTheJobWhateverTheyDidAndHoldNoAnswer) {
    // Long enough for a slow Python start on a loaded machine to reach the helpers and the loop.
    ScopedEnv limit("TOVIK_JOB_SECONDS", "15");
    // The mark is both the sleep time and the search key: process 1234 gives "sleep 45.1234",
    // which sleeps just over 45 seconds and is told apart from the helpers of another test
    // process.
    const std::string mark = "45." + std::to_string(::getpid());
    // One helper that holds the engine's pipes, one in a session of its own and one double-forked
    // into another session: none may outlive the job.
    const std::string script = forking_strategy(mark, "subprocess.Popen(['sleep', MARK])\n",
                                                "    while True:\n        pass\n");
    const auto clock = std::chrono::steady_clock::now();
    // The job runs on another thread because its helpers must be counted while the strategy is
    // still looping; a direct call would return only after the job had ended.
    auto reply = std::async(std::launch::async, [&] { return backtest(script); });
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
        return processes_running("sleep " + mark) == 3;
    })) << "the strategy never started its helpers";
    const json r = reply.get();
    const auto took = std::chrono::steady_clock::now() - clock;
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "the strategy ran too long (15 s)") << r;
    // Far below the helpers' 45 s, which the answer once waited for.
    EXPECT_LT(took, std::chrono::seconds(15 + 20));
    // This wait must not outlast the helpers' own sleep. With an answer inside 35 seconds and 10
    // more here, it ends by about second 45 of a clock started before the helpers, so a count of
    // zero means they were ended and did not just finish.
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] {
        return processes_running("sleep " + mark) == 0;
    })) << "a helper outlived its job";
    EXPECT_EQ(leftover_job_files(), 0u);
}

TEST_F(RealPythonJobs, AStrategySeesNoSecretOfTheHostInItsEnvironment) {
    // Three kinds of name: one with the host's own prefix, one that hints at a secret without KEY
    // or TOKEN in it, and one that hints at nothing. A filter that looked only for suspicious
    // words would let the last through.
    ScopedEnv token("TOVIK_SERVE_TOKEN", "serve-token-5c1e");
    ScopedEnv odd("ACME_CLOUD_CREDENTIALS", "acme-7f2d");
    ScopedEnv plain("SOME_PLAIN_SETTING", "plain-4b9a");
    // The job's error is the strategy's only way out of its sandbox.
    const std::string script =
        "import json, os\nmeta = {}\nraise RuntimeError('ENV' + json.dumps(dict(os.environ)))\n"
        "def on_bar(ctx):\n    pass\n";
    const json r = backtest(script);
    ASSERT_EQ(r["ok"], false) << r.dump();
    const std::string text = r["error"].get<std::string>();
    const auto at = text.find("ENV{");
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out the JSON object from its opening brace to the last closing one. With "ENV{" at 10
    // and the last brace at 50, it starts at 13 and takes 50 - 10 - 2 = 38 characters, both braces
    // included.
    const json env = json::parse(text.substr(at + 3, text.rfind('}') - at - 2));
    for (const char* value : {"serve-token-5c1e", "acme-7f2d", "plain-4b9a"})
        EXPECT_EQ(text.find(value), std::string::npos) << value;
    // Only what a strategy needs, by name: the search path and home, the engine's own settings.
    EXPECT_TRUE(env.contains("PATH"));
    EXPECT_TRUE(env.contains("TOVIK_PYTHON"));
    // Also covers variables that the machine running the test happens to have set, which the three
    // values above cannot.
    for (const auto& [name, value] : env.items())
        EXPECT_FALSE(name.find("KEY") != std::string::npos ||
                     name.find("TOKEN") != std::string::npos)
            << name;
}

TEST_F(RealPythonJobs, TheSandboxLeavesTheReportAsItIsAndItsAbsenceIsSaid) {
    const std::string script =
        "meta = {'name': 'Turns', 'inputs': {'fast': 8}}\n"
        "def on_bar(ctx):\n"
        "    a = ctx.ta.atr(14)\n"
        "    f, s = ctx.ta.ema(ctx.close, ctx.inputs['fast']), ctx.ta.ema(ctx.close, 21)\n"
        "    if ctx.cross_above(f, s):\n        ctx.buy(stop=a * 2, target=a * 3, why='up')\n"
        "    if ctx.cross_below(f, s):\n        ctx.sell(stop=a * 2, target=a * 3)\n";
    set_minutes("EURUSD", minutes(kStart, 20000));
    const std::string& missing = tovik::sandbox_missing_text();
    // Both sandboxed runs must come before the variable below is set, as it stays set until the
    // test ends.
    const json sealed = backtest(script);
    const auto sealed_check = tovik::host::check_script(engine, script);
    ASSERT_EQ(sealed["ok"], true) << sealed.dump();
    ASSERT_TRUE(sealed_check) << sealed_check.error;
    EXPECT_FALSE(sealed_check.value->contains("note"));
    EXPECT_GT(sealed["report"]["stats"]["trades"].get<int>(), 0);

    ScopedEnv off("TOVIK_TEST_NO_SANDBOX", "1");
    json open = backtest(script);
    ASSERT_EQ(open["ok"], true) << open.dump();
    // A reference into the reply, so erasing the note changes the document compared below. Once
    // that one note is gone, the two replies must match byte for byte.
    json& notes = open["report"]["notes"];
    const auto said = std::find(notes.begin(), notes.end(), missing);
    ASSERT_NE(said, notes.end()) << notes;
    notes.erase(said);
    EXPECT_EQ(sealed.dump(), open.dump());
    EXPECT_EQ((*tovik::host::check_script(engine, script).value)["note"], missing);
}

}  // namespace

namespace {

using namespace jobstest;

// Whether this process's cgroup (v2) is ours to divide with the memory controller.
bool memory_cgroup_writable() {
    std::ifstream cg("/proc/self/cgroup");
    std::string own;
    // The v2 entry reads "0::/a/b", and dropping its three leading characters leaves the path
    // "/a/b", relative to the cgroup2 mount.
    for (std::string line; std::getline(cg, line);)
        if (line.starts_with("0::")) own = line.substr(3);
    std::ifstream mounts("/proc/self/mounts");
    std::string root;
    // Reads the first three fields, then the rest of the line, so that the next pass starts at a
    // new mount. If several cgroup2 mounts are listed, the last is used.
    for (std::string dev, dir, type, rest;
         mounts >> dev >> dir >> type && std::getline(mounts, rest);)
        if (type == "cgroup2") root = dir;
    if (own.empty() || own == "/" || root.empty()) return false;
    const std::string base = root + own;
    std::ifstream controllers(base + "/cgroup.controllers");
    const std::string text((std::istreambuf_iterator<char>(controllers)), {});
    // The added space lets " memory" match when it is the first controller listed, as in "memory
    // pids". A file that could not be read gives empty text and so false.
    return (" " + text).find(" memory") != std::string::npos &&
           ::access((base + "/cgroup.subtree_control").c_str(), W_OK) == 0 &&
           ::access((base + "/cgroup.procs").c_str(), W_OK) == 0;
}

struct MemoryLimitedJobs : JobsTest {
    MemoryLimitedJobs() : JobsTest(std::string(TOVIK_BUILD_DIR) + "/tovik") {}
};

// The list keeps 64 blocks of 16 MiB alive, 1024 MiB in all against a limit of 256, and does so
// while the script loads, before any bar.
TEST_F(MemoryLimitedJobs, AStrategyPastItsMemoryLimitIsStoppedAndToldSo) {
    if (!memory_cgroup_writable()) GTEST_SKIP() << "no cgroup of ours to set a memory limit in";
    ScopedEnv limit("TOVIK_JOB_MEMORY_MB", "256");
    const std::string script =
        "meta = {}\nheap = [bytearray(16 << 20) for _ in range(64)]\n"
        "def on_bar(ctx):\n    pass\n";
    const json r = tovik::host::handle_backtest(
        engine, {{"script", script}, {"symbol", "EURUSD"}, {"tf", "M15"}}, nullptr);
    EXPECT_EQ(r,
              (json{{"ok", false},
                    {"error", "The strategy used more than 256 MiB of memory and was stopped."}}));
    // A strategy within it runs as ever.
    const json fine =
        tovik::host::handle_backtest(engine,
                                     {{"script", "meta = {}\ndef on_bar(ctx):\n    pass\n"},
                                      {"symbol", "EURUSD"},
                                      {"tf", "M15"}},
                                     nullptr);
    // The 256 MiB limit is still set for this second run, so it also shows that the engine and its
    // Python fit within it.
    EXPECT_EQ(fine["ok"], true) << fine.dump();
}

}  // namespace
