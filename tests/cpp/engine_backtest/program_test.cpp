// `tovik check` and `tovik backtest` run as the host runs them: exit codes, standard streams, and
// the job's time limit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bars_helpers.hpp"
#include "core/process.hpp"

namespace {

// Starts the built program as a child process, with env added through env_set. Both streams are
// piped, so a test can tell which of them a line went to. The 60 second wait is the test's own
// bound, apart from the job limit that a test sets through TOVIK_JOB_SECONDS.
tovik::RunOutput run_tovik(std::vector<std::string> args,
                           std::vector<std::pair<std::string, std::string>> env = {}) {
    tovik::SpawnOptions opts;
    opts.argv = {std::string(TOVIK_BUILD_DIR) + "/tovik"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env_set = std::move(env);
    opts.pipe_stdout = opts.pipe_stderr = true;
    return tovik::run_child(opts, "", std::chrono::milliseconds(60000));
}

TEST(TovikCheck, OkLineAndFaultLines) {
    auto good = test_bars::write_text("good.tvk",
                                      "strategy \"Gold above 1890\" (risk: 0.5%)\n\n"
                                      "input level = 1890\n\non bar:\n  a = atr(14)\n");
    // The exit codes form a scale: 0 for a good script, 1 for a fault in it and 2 when the file
    // cannot be read. The summary lists inputs only, so the variable a must not show up in it.
    auto r = run_tovik({"check", good});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ok: \"Gold above 1890\", risk 0.5% · inputs level 1890\n");
    EXPECT_EQ(r.err, "");

    auto bad = test_bars::write_text("bad.tvk", "strategy \"B\"\non bar:\n  x = close +\n");
    r = run_tovik({"check", bad});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, bad + ": line 3: expected a value, found the end of the line.\n");

    auto empty = test_bars::write_text("empty.tvk", "");
    r = run_tovik({"check", empty});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with(empty + ": line 1: a strategy starts with its header")) << r.err;

    // Here the message starts with the program's name instead of the script's path, because no
    // script was read.
    r = run_tovik({"check", "/nonexistent/s.tvk"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.err.starts_with("tovik: cannot read /nonexistent/s.tvk")) << r.err;
}

TEST(TovikBacktest, OneJsonReportOnStandardOutput) {
    auto script = test_bars::write_text("p.tvk",
                                        "strategy \"P\" (risk: 1%)\non bar:\n"
                                        "  if close crosses above sma(close, 20):\n"
                                        "    buy stop: atr(14) * 2\n");
    auto bars = test_bars::write_sample_csv("p.csv", 500);
    // The point, pip and tick flags are left out, so the command has to do without them.
    auto r = run_tovik(
        {"backtest", script, "--bars", bars, "--json", "--symbol", "EURUSD", "--tf", "900"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.out.back(), '\n');
    // The first line break is also the last character, which means the whole report is one line
    // and a reader can take it as such.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    auto report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report["name"], "P");
    EXPECT_EQ(report["bars"], 500);
}

// A job past its limit ends with code 3 and the sentence, so engine processes cannot pile up.
TEST(TovikBacktest, TimeLimitEndsTheJob) {
    auto script = test_bars::write_text("slow.tvk",
                                        "strategy \"Slow\"\non bar:\n"
                                        "  x = ema(close, 50) + sma(close, 200)\n");
    // With 400000 bars the run cannot finish within the 0.05 seconds allowed below; a much shorter
    // file could let the job end in time and the test fail.
    auto bars = test_bars::write_sample_csv("slow.csv", 400000, 60);
    auto r =
        run_tovik({"backtest", script, "--bars", bars, "--json"}, {{"TOVIK_JOB_SECONDS", "0.05"}});
    EXPECT_EQ(r.exit_code, 3);
    // Nothing may be written before the limit strikes, since half a report would not parse.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, script + ": the strategy ran too long (0.05 s)\n");
}

}  // namespace

namespace {

TEST(TovikCheck, ANameThatIsNotUtf8StillGivesOneLine) {
    // The byte ff never occurs in UTF-8. It must come out as the replacement character, bytes ef
    // bf bd, because a strict JSON or text writer would otherwise fail on the name. The script
    // also covers the wording for a missing risk and for no inputs.
    auto path = test_bars::write_text("bad-utf8.tvk", "strategy \"A\xff\"\non bar:\n  exit\n");
    auto r = run_tovik({"check", path});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ok: \"A\xef\xbf\xbd\", no risk set · no inputs\n");
}

}  // namespace
