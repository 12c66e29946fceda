// ema_cross on 1,000,000 generated bars in Tovik Script, JavaScript (the host's example) and its
// twin in Python, in one run through the same backtester; then the engine program's start to its
// first bar for each language (a one-bar backtest, best and median of 5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backtest/simulator.hpp"
#include "core/process.hpp"
#include "py/py_runtime.hpp"
#include "sample_bars.hpp"
#include "scripting/scripts.hpp"
#include "tvk/interpreter.hpp"
#include "tvk/program.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The strategy in each language, from the backtest benchmarks' folder (the JavaScript is the
// host's own example).
const std::string kBacktestDir = std::string(TOVIK_SOURCE_DIR) + "/tools/bench/backtest/";

// A file that cannot be opened gives an empty string, not an error, so the caller's parser is what
// has to object.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is a temporary that closes at the end of its statement, so the file is complete
// before the path is returned and a child process can read it.
std::string write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
}

// The defaults describe a run that did not happen: ok stays false for Python when it is left out,
// and the other fields may be used only once ok is true.
struct Figure {
    double seconds = 0;
    std::size_t trades = 0;
    bool ok = false;
    std::string error;
};

// Every language gets the same bars and settings, so only the runtime differs. The 900 s timeframe
// must match the spacing main asks of sample_bars, and the pip of 0.0001 is the one main hands to
// the Tovik Script runtime.
Figure run(const std::vector<tovik::strategy::Bar>& bars, tovik::strategy::Runtime rt) {
    tovik::backtest::Settings s;
    s.spec.name = "EURUSD";
    s.spec.point = 0.00001;
    s.spec.digits = 5;
    s.spec.pip = 0.0001;
    s.spec.tick_size = 0.00001;
    s.spec.tick_value = 1;
    s.tf_seconds = 900;
    // The caller has already built the runtime as an argument, so that work is outside the
    // measured time.
    auto t0 = Clock::now();
    auto out = tovik::backtest::simulate(bars, nullptr, s, rt);
    Figure f;
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.trades = out.trades.size();
    f.ok = out.ok;
    f.error = out.error;
    // The figures are taken from the result first; after this call the runtime must not be used
    // again.
    tovik::strategy::release(rt);
    return f;
}

// Wall time of `tovik backtest FILE` on one bar: process start, check, runtime start, the first
// bar and the report.
std::pair<double, double> first_bar(const std::string& file, const std::string& one_bar) {
    std::vector<double> ms;
    for (int k = 0; k < 5; ++k) {
        tovik::SpawnOptions o;
        o.argv = {
            std::string(TOVIK_BUILD_DIR) + "/tovik", "backtest", file, "--bars", one_bar, "--json"};
        // Capturing both streams keeps the child's report out of this program's table and its
        // error text at hand for a failed start.
        o.pipe_stdout = o.pipe_stderr = true;
        auto t0 = Clock::now();
        auto r = tovik::run_child(o, "");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r.exit_code != 0) std::fprintf(stderr, "%s: %s\n", file.c_str(), r.err.c_str());
    }
    std::sort(ms.begin(), ms.end());
    // Index 2 is the median only because the loop above makes five runs; a change of that count
    // has to move it.
    return {ms.front(), ms[2]};
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    // "js" after the count: Tovik Script and JavaScript only, for a quick look at the JavaScript
    // path.
    const bool js_only = argc > 2 && std::string(argv[2]) == "js";
    fs::path dir =
        fs::temp_directory_path() / ("strategy-langs-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<tovik::strategy::Bar> bars;
    // Seed 5, bars 900 s apart. The last of a million starts near 2,400,000,000 s, which a double
    // holds exactly.
    for (const auto& b : tovik::sample_bars(5, count, 900, 1500000000))
        bars.push_back(
            {static_cast<double>(b.time), b.open, b.high, b.low, b.close, b.tick_volume, b.spread});
    std::string js = std::string(TOVIK_SOURCE_DIR) + "/src/host/examples/ema_cross.js";
    std::string py = kBacktestDir + "ema_cross.py";
    std::string tvk_file = kBacktestDir + "ema_cross.tvk";

    tovik::tvk::ParseError pe;
    // On failure the program is empty and pe holds the line and message printed below.
    auto program = tovik::tvk::parse_program(read_text(tvk_file), &pe);
    if (!program) {
        std::fprintf(stderr, "line %d: %s\n", pe.line, pe.message.c_str());
        return 1;
    }
    std::printf("ema_cross (EMA 20/50, ATR 14 stops and targets) on %zu generated M15 bars\n",
                bars.size());
    // The languages run one after another in this process, so they do not compete for the machine.
    // This figure comes first because the table lines and the ratio are measured against it.
    Figure t = run(bars, tovik::tvk::make_runtime(*program, {}, 0.0001));
    Figure j = run(bars, tovik::scripting::make_runtime(js, {}, false));
    Figure p;
    if (!js_only) p = run(bars, tovik::scripting::make_runtime(py, {}, false));
    // The last column compares times, so above 1 means slower than Tovik Script, whose own line
    // shows 1.00x. A million bars in 0.5 s print as 2,000,000 bars/s.
    auto line = [&](const char* name, const Figure& f) {
        if (!f.ok) {
            std::printf("  %-12s failed: %s\n", name, f.error.c_str());
            return;
        }
        std::printf("  %-12s %12.0f bars/s  %8.2f s  %6zu trades  %6.2fx Tovik Script's time\n",
                    name, bars.size() / f.seconds, f.seconds, f.trades, f.seconds / t.seconds);
    };
    line("Tovik Script", t);
    line("JavaScript", j);
    if (!js_only) line("Python", p);
    // Speed is the inverse of time, so Tovik Script's time goes on top: 0.4 s against 0.8 s gives
    // 0.500, where the table shows 2.00x for the same pair.
    std::printf("ratio JavaScript / Tovik Script (speed): %.3f\n", t.seconds / j.seconds);
    if (js_only) {
        fs::remove_all(dir);
        return 0;
    }

    // The fastest a Python strategy could be: the same rules as one plain loop over the same bars.
    std::string csv = dir / "bars.csv";
    {
        // The braces around this stream matter: it closes at their end, so the whole file is on
        // disk before the child below reads it.
        std::ofstream f(csv, std::ios::binary);
        f << "time,open,high,low,close,tick_volume,spread\n";
        char row[200];
        for (const auto& b : bars) {
            // Seventeen significant digits bring every double back unchanged, so the plain loop
            // works on exactly the simulator's prices. Six such fields take at most 24 characters
            // each, which with the time and separators fits in the 200 bytes, so n is the full
            // length of the row.
            int n = std::snprintf(row, sizeof row, "%.0f,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n",
                                  b.time, b.open, b.high, b.low, b.close, b.tick_volume, b.spread);
            f.write(row, n);
        }
    }
    // pe serves here only as a place for the error text. If no interpreter is found, the bare name
    // python3 is tried.
    std::string python = tovik::py::find_python(&pe.message).value_or("python3");
    tovik::SpawnOptions o;
    o.argv = {python,
              std::string(TOVIK_SOURCE_DIR) + "/tools/bench/strategy_langs/ema_cross_loop.py", csv};
    o.pipe_stdout = o.pipe_stderr = true;
    // The limit is ten minutes, given in milliseconds.
    auto loop = tovik::run_child(o, "", std::chrono::milliseconds(600000));
    double loop_seconds = 0;
    std::size_t loop_trades = 0;
    // The script must print its seconds and its trade count, in that order. The seconds are its
    // own figure, not the child's wall time, and output without both numbers counts as a failure.
    if (loop.exit_code == 0 &&
        std::sscanf(loop.out.c_str(), "%lf %zu", &loop_seconds, &loop_trades) == 2) {
        std::printf("  %-12s %12.0f bars/s  %8.2f s  %6zu trades  (plain Python loop, own fills)\n",
                    "Python loop", bars.size() / loop_seconds, loop_seconds, loop_trades);
        // Needs a Python strategy that ran. Its time is the divisor, so 2 s for the loop against 8
        // s for the strategy prints 0.250.
        if (p.ok)
            std::printf("ratio Python strategy / plain Python loop (speed): %.3f\n",
                        loop_seconds / p.seconds);
    } else {
        std::printf("  plain Python loop failed: %s\n", loop.err.c_str());
    }

    // One row under the same header as the full file, so the time spent on bars is next to nothing
    // and the start dominates.
    std::string one = write(dir / "one.csv",
                            "time,open,high,low,close,tick_volume,spread\n"
                            "1500000000,1.1,1.1002,1.0998,1.1001,50,10\n");
    std::printf(
        "engine start to first bar (tovik backtest on one bar: process, check, runtime "
        "start, the bar, the report), best / median of 5\n");
    // Reached only when Python is included, since the "js" run has already returned.
    for (auto [name, file] : {std::pair{"Tovik Script", tvk_file}, std::pair{"JavaScript", js},
                              std::pair{"Python", py}}) {
        auto [best, median] = first_bar(file, one);
        std::printf("  %-12s %8.1f ms / %8.1f ms\n", name, best, median);
    }
    fs::remove_all(dir);
    return 0;
}
