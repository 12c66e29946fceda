// A backtest of 100,000 M15 bars on a connected simulated account (the host's whole job: the
// check, the broker's history through the bridge, the job files and the sealed engine run), its
// first run and the median of the next ones, against the same backtest of those bars from a bars
// file and against the bridge's own read of them, in the same run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "accounts/add.hpp"
#include "accounts/bars.hpp"
#include "accounts/connect.hpp"
#include "ema_cross.hpp"
#include "host/host.hpp"
#include "host/strategy_jobs.hpp"
#include "mt5link/installs.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;
namespace acc = tovik::accounts;

// Odd, so the median is a time or ratio that was really measured.
constexpr int kRuns = 5;
// A double because it enters the time arithmetic and is compared with the report's bar count.
constexpr double kBars = 100'000;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Sorts its own copy, so the caller's vector keeps its run order. With five values it returns
// index 2, and it needs at least one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    // The process id keeps benchmarks running side by side apart. What an earlier process with the
    // same id may have left is removed before the directory is made.
    const fs::path data = fs::temp_directory_path() / ("broker-bt-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    ::setenv("TOVIK_MARKETS_DATA", data.c_str(), 1);
    ::setenv("MT5D_FAKE", "1", 1);
    tovik::host::Engine engine;
    engine.engine_exe = std::string(TOVIK_BUILD_DIR) + "/tovik";
    // This registry is kept here and not put into the engine: the backtest below gets the account
    // itself as an argument.
    auto registry = std::make_shared<acc::AccountRegistry>();
    registry->accounts_file = data / "accounts.json";
    registry->engine_exe = engine.engine_exe;
    // The last install listed serves as the terminal, so the list must hold at least one.
    const std::string sim = tovik::mt5link::list_mt5_installs().back()["path"];
    const json added = acc::add_account(
        *registry,
        {{"login", "4242"}, {"server", "Fake-Demo"}, {"terminal", sim}, {"copy", false}});
    auto live = acc::find_account(*registry, added.value("id", ""));
    const auto t0 = Clock::now();
    // Both waits poll every 20 ms and share t0, so 60 seconds is the limit for the two together: a
    // connection that takes 50 seconds leaves 10 for the symbols. A null account skips both and is
    // reported below.
    while (live && acc::account_status(*live) != "connected" && ms_since(t0) < 60000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (live && acc::account_symbols(*live).empty() && ms_since(t0) < 60000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!live || acc::account_status(*live) != "connected") {
        std::fprintf(stderr, "the simulated account did not connect: %s\n", added.dump().c_str());
        return 1;
    }
    // The symbol's own entry from the account, which the bars-file job needs to build its engine
    // flags.
    json spec;
    for (const auto& s : acc::account_symbols(*live))
        if (s.value("name", "") == "EURUSDm") spec = s;

    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Rounds down to a 15-minute boundary, then goes back ten bars, so the range ends well before
    // the bar still forming. With now at 100,000, the remainder is 100, the boundary 99,900 and
    // the end 90,900.
    const double to = static_cast<double>(now - now % 900) - 900 * 10;
    // Both ends count as bars, so 100,000 bars span 99,999 steps of 900 seconds. Without the minus
    // one the range would hold one bar too many for the bars_used check below.
    const double from = to - (kBars - 1) * 900;
    const json request = {{"script", ema_cross_script()},
                          {"symbol", "EURUSDm"},
                          {"tf", "M15"},
                          {"settings", {{"from", from}, {"to", to}}}};

    // Returns the time of one whole job, taken before the reply is checked. A reply that is not
    // ok, or that used another number of bars, ends the program, since its time could not be
    // compared with the others.
    auto live_backtest = [&] {
        const auto t = Clock::now();
        const json r = tovik::host::handle_backtest(engine, request, live);
        const double ms = ms_since(t);
        if (r.value("ok", false) != true || r["report"]["bars_used"] != kBars) {
            std::fprintf(stderr, "the live backtest failed: %s\n", r.dump().substr(0, 400).c_str());
            std::exit(1);
        }
        return ms;
    };
    // Times one history read. The bars are handed out only when asked for, and after the time is
    // taken, so copying them is not counted. The request runs one bar past the end of the range.
    auto bridge_read = [&](tovik::BarList* out) {
        const auto t = Clock::now();
        auto got = acc::bridge_history(*live, "EURUSDm", "M15",
                                       {{"since", static_cast<std::int64_t>(from)},
                                        {"until", static_cast<std::int64_t>(to + 900)}});
        const double ms = ms_since(t);
        if (out && got.bars) *out = *got.bars;
        return ms;
    };
    // The same job on the same bars from a bars file: the check and the sealed engine run.
    auto file_backtest = [&](const tovik::BarList& bars) {
        // The clock covers the script check, writing the bars as CSV text, the engine run and
        // parsing its report, so this stands for the live job without the broker's history.
        const auto t = Clock::now();
        auto checked = tovik::host::check_script(engine, request["script"]);
        auto run = tovik::host::run_engine_job(
            engine,
            {{tovik::host::detect_script_language(request["script"].get<std::string>()),
              request["script"]},
             {"b.csv", tovik::host::bars_csv(bars)}},
            [&](const std::vector<fs::path>& paths) {
                // The paths come in the order of the files listed above: the script first, the
                // bars second.
                std::vector<std::string> args = {"backtest", paths[0].string()};
                auto flags = tovik::host::backtest_flags(request, spec, 900, paths[1].string(),
                                                         std::nullopt);
                args.insert(args.end(), flags.begin(), flags.end());
                return args;
            });
        // Parsing without exceptions gives a discarded value on bad text, and a failed run gives
        // null. Neither is an object, so the one check below catches both.
        const json report = run ? json::parse(run.value->stdout_text, nullptr, false) : json();
        const double ms = ms_since(t);
        if (!checked || !run || run.value->code != 0 || !report.is_object()) {
            std::fprintf(stderr, "the bars-file backtest failed\n");
            std::exit(1);
        }
        return ms;
    };

    // The first run, then runs in turn with the two references, so each ratio is taken pair by
    // pair while the machine's speed drifts.
    tovik::BarList bars;
    // Has to come before any bridge_read: this is the first request for the history in the
    // process, and a read ahead of it could leave the bars already fetched and make the first run
    // look faster.
    const double first = live_backtest();
    const double first_read = bridge_read(&bars);
    // Drops what the read brought from beyond the end of the range, so the bars-file job works on
    // the same span as the live one.
    std::erase_if(bars, [&](const tovik::Bar& b) { return b.time > to; });
    std::vector<double> again, files, reads, vs_file, vs_read;
    for (int i = 0; i < kRuns; ++i) {
        again.push_back(live_backtest());
        files.push_back(file_backtest(bars));
        reads.push_back(bridge_read(nullptr));
        // Each ratio pairs runs made one after the other, and the median is taken over these
        // ratios. A live run of 300 ms next to a file run of 250 ms gives 1.2, even if the next
        // pair runs at half the speed.
        vs_file.push_back(again.back() / files.back());
        vs_read.push_back(again.back() / reads.back());
    }
    // The account is stopped before its data directory is deleted, so it is not still running on
    // files that vanish.
    acc::stop_account(*live);
    fs::remove_all(data);

    std::printf(
        "backtest of %.0f M15 bars on the connected account: first %.0f ms (the bridge's read "
        "next to it %.0f ms), then %.0f ms (median of %d)\n",
        kBars, first, first_read, median(again), kRuns);
    std::printf("same backtest from a bars file: %.0f ms; the bridge's read of the bars: %.0f ms\n",
                median(files), median(reads));
    // The first-run ratio rests on a single pair, the other two on medians of five. The goals are
    // only printed: missing one does not change the exit code.
    std::printf(
        "later run / bars file: %.2fx (goal <= 1.3x); first run / bridge read: %.2fx, later "
        "runs / bridge read: %.2fx (goal <= 1.5x)\n",
        median(vs_file), first / first_read, median(vs_read));
}
