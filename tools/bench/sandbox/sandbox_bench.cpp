// A backtest of 1M one-minute bars through the host's job layer (job folder, files, engine run),
// sealed in the sandbox and without it, the two alternating in one run so both see the same
// machine: the medians and their ratio, for a Tovik Script and a Python strategy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../backtest/ema_cross.hpp"
#include "core/sandbox.hpp"
#include "host/host.hpp"
#include "host/strategy_jobs.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The fast period comes from the strategy's inputs, the slow one is fixed at 30. Sealed runs are
// compared only with unsealed runs of the same script, so this one need not trade like the Tovik
// Script one.
const char* kPython =
    "meta = {'name': 'Cross', 'inputs': {'fast': 12}}\n"
    "def on_bar(ctx):\n"
    "    a = ctx.ta.atr(14)\n"
    "    f, s = ctx.ta.ema(ctx.close, ctx.inputs['fast']), ctx.ta.ema(ctx.close, 30)\n"
    "    if ctx.cross_above(f, s):\n        ctx.buy(stop=a * 2, target=a * 3)\n"
    "    if ctx.cross_below(f, s):\n        ctx.sell(stop=a * 2, target=a * 3)\n";

// One minute bars from a fixed walk, far in the past so none is still forming.
tovik::host::BarList minutes(std::size_t count) {
    tovik::host::BarList out;
    out.reserve(count);
    double price = 1.1;
    // State of a linear congruential generator. The 64-bit product is meant to wrap, which
    // unsigned arithmetic defines, so each call yields the same bars.
    std::uint64_t seed = 7;
    for (std::size_t i = 0; i < count; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // Uses the top 24 bits, as the low bits of such a generator repeat quickly. Divided by
        // 2^24 they give 0 up to just under 1, so a step lies between -0.0002 and 0.0002: 12582912
        // becomes 0.75, and then a step of 0.0001.
        const double step = (static_cast<double>(seed >> 40) / 16777216.0 - 0.5) * 0.0004;
        const double open = price;
        price += step;
        // Times are in seconds. A million bars cover 60,000,000 s, about 694 days from the start.
        out.push_back({1500000000.0 + 60.0 * static_cast<double>(i), open,
                       std::max(open, price) + 0.0001, std::min(open, price) - 0.0001, price, 10,
                       12});
    }
    return out;
}

// Sorts its own copy. With an even count it returns the upper of the two middle values, not their
// mean: index 2 of 4. It needs at least one value, so main needs at least one round.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::size_t count = argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 1000000;
    tovik::host::Engine engine;
    const char* cli = std::getenv("TOVIK_CLI");
    // An empty TOVIK_CLI counts as unset and falls back to the program in the build folder.
    engine.engine_exe = cli && *cli ? std::string(cli) : std::string(TOVIK_BUILD_DIR) + "/tovik";
    // Without a sandbox there is nothing to compare, so the bench stops before it builds the bars.
    if (!tovik::sandbox_available()) {
        std::fprintf(stderr, "%s\n", tovik::sandbox_missing_text().c_str());
        return 1;
    }
    // Both sides run the same interpreter, not a version manager's launcher in front of it.
    const char* py = std::getenv("PYTHON");
    ::setenv("PYTHON", tovik::python_real_executable(py && *py ? py : "python3").c_str(), 1);
    ::setenv("TOVIK_JOB_SECONDS", "3000", 1);
    const json spec = tovik::host::symbol_spec(tovik::host::sample_symbols()[0]);
    // Made once, outside the timing, so every run of both languages gets the same bytes.
    const std::string bars = tovik::host::bars_csv(minutes(count));
    for (const auto& [name, suffix, script] :
         {std::tuple<const char*, const char*, std::string>{"Tovik Script", "s.tvk",
                                                            ema_cross_script()},
          std::tuple<const char*, const char*, std::string>{"Python", "s.py", kPython}}) {
        // The order is relied on by args, which takes paths[0] as the script and paths[1] as the
        // bars.
        const std::vector<tovik::host::JobFile> files = {{suffix, script}, {"b.csv", bars}};
        // Called by the job layer with the files' paths, which are known only once the job has its
        // folder.
        const auto args = [&](const std::vector<std::filesystem::path>& paths) {
            std::vector<std::string> a = {"backtest", paths[0].string()};
            const auto flags = tovik::host::backtest_flags(json{{"symbol", spec["name"]}}, spec, 60,
                                                           paths[1].string(), std::nullopt);
            a.insert(a.end(), flags.begin(), flags.end());
            return a;
        };
        std::vector<double> sealed, open;
        std::string sealed_report, open_report;
        // Round 0 warms the caches and the one-time probes (bubblewrap, ldd, Python's paths).
        for (int i = -1; i < rounds; ++i) {
            // The order flips each round, so neither side always gains from running second: the
            // warm-up (i = -1) and odd rounds run unsealed first, even rounds sealed first.
            for (const bool seal : {i % 2 == 0, i % 2 != 0}) {
                if (seal)
                    ::unsetenv("TOVIK_TEST_NO_SANDBOX");
                else
                    ::setenv("TOVIK_TEST_NO_SANDBOX", "1", 1);
                const auto t = Clock::now();
                const auto run = tovik::host::run_engine_job(engine, files, args);
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - t).count();
                // An empty run means the job gave no result, and its own error is shown; otherwise
                // the engine ran and its stderr tells why it failed.
                if (!run || run.value->code != 0) {
                    std::fprintf(stderr, "%s backtest failed: %s\n", name,
                                 run ? run.value->stderr_text.c_str() : run.error.c_str());
                    return 1;
                }
                // Comes after the failure check, so a broken setup already shows in the warm-up,
                // whose times are dropped.
                if (i < 0) continue;
                (seal ? sealed : open).push_back(ms);
                (seal ? sealed_report : open_report) = run.value->stdout_text;
            }
        }
        ::unsetenv("TOVIK_TEST_NO_SANDBOX");
        // The ratio is sealed over unsealed: 1,050 ms against 1,000 ms just meets the goal. The
        // report comparison covers the last round only, as each run overwrites its side's text.
        const double s = median(sealed), o = median(open);
        std::printf(
            "%s backtest, %zu one-minute bars, %d rounds alternating: sealed %.0f ms, unsealed "
            "%.0f ms (medians), ratio %.3fx (goal <= 1.05x); reports byte-identical: %s\n",
            name, count, rounds, s, o, s / o, sealed_report == open_report ? "yes" : "NO");
    }
    return 0;
}
