// `tovik backtest` as the host runs it (a process, a bars CSV written as the host writes it, the
// JSON report read back) on 1,000,000 generated M15 bars, next to the plain C++ reference
// (ema_cross_ref: the same file parsed with std::from_chars, the same rules and fills) in the
// same run: the EMA cross in Tovik Script, JavaScript and Python, a strategy that does nothing,
// and the reference's parse alone. Each engine report is checked trade for trade against the
// reference's trades before any figure is printed.
//
//   backtest_job_bench [BARS [ROUNDS [tvk]]]   BARS 1000000, ROUNDS 5 (Python at most 3); "tvk"
//                                              leaves JavaScript and Python out.
// TOVIK_CLI times another engine build, as for the host benchmark; BENCH_KEEP=1 keeps the bars.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "py/py_runtime.hpp"
#include "sample_bars.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using nlohmann::json;

// As the host writes a bars CSV: each value the shortest plain decimal that reads back the same.
void plain(std::string& out, double v) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

std::string write_bars(const fs::path& path, std::size_t count) {
    std::string text = "time,open,high,low,close,tick_volume,spread\n";
    text.reserve(count * 64);
    for (const auto& b : tovik::sample_bars(5, count, 900, 1600000000)) {
        const double v[7] = {
            static_cast<double>(b.time), b.open, b.high, b.low, b.close, b.tick_volume, b.spread};
        for (int i = 0; i < 7; ++i) {
            if (i) text += ',';
            plain(text, v[i]);
        }
        text += '\n';
    }
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

struct Job {
    Job(std::string n, std::vector<std::string> a, int r)
        : name(std::move(n)), argv(std::move(a)), rounds(r) {}
    std::string name;
    std::vector<std::string> argv;
    int rounds = 0;
    std::vector<double> ms, cpu;
    std::string out, err;
    int code = 0;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One run: its wall time and the processor time it used (user and system, its children's
// included), its standard output and error through files in `dir`.
void run_once(Job& job, const fs::path& dir, const std::vector<std::string>& env) {
    const std::string out = (dir / "out.txt").string(), err = (dir / "err.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args, envp;
    for (const auto& a : job.argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    auto t0 = Clock::now();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    struct rusage ru {};
    if (rc == 0) ::wait4(pid, &status, 0, &ru);
    job.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    auto tv = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    job.cpu.push_back(tv(ru.ru_utime) + tv(ru.ru_stime));
    job.code = rc != 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    job.out = slurp(out);
    job.err = slurp(err);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct RefTrade {
    std::string side;
    double v[8];  // entry_time exit_time entry exit lots sl tp pnl
};

// The reference's lines; false when one does not read.
bool read_reference(const std::string& text, std::vector<RefTrade>* trades, double end[4]) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string word;
        f >> word;
        if (word == "end") {
            for (int k = 0; k < 4; ++k)
                f >> end[k];
            return static_cast<bool>(f);
        }
        RefTrade t{word, {}};
        for (double& x : t.v)
            f >> x;
        if (!f) return false;
        trades->push_back(t);
    }
    return false;
}

// "" when the report holds the reference's trades and results exactly, else the first
// difference.
std::string compare(const std::string& report_text, const std::vector<RefTrade>& ref,
                    const double end[4]) {
    json rep;
    try {
        rep = json::parse(report_text);
    } catch (const std::exception& e) {
        return std::string("the report does not read: ") + e.what();
    }
    const json& trades = rep["trades"];
    if (trades.size() != ref.size())
        return std::to_string(trades.size()) + " trades against the reference's " +
               std::to_string(ref.size());
    const char* keys[8] = {"entry_time", "exit_time", "entry", "exit", "lots", "sl", "tp", "pnl"};
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const json& t = trades[i];
        if (t["side"] != ref[i].side) return "trade " + std::to_string(i + 1) + ": side";
        for (int k = 0; k < 8; ++k) {
            if (!t[keys[k]].is_number() || t[keys[k]].get<double>() != ref[i].v[k]) {
                char why[200];
                std::snprintf(why, sizeof why, "trade %zu: %s %s against the reference's %.17g",
                              i + 1, keys[k], t[keys[k]].dump().c_str(), ref[i].v[k]);
                return why;
            }
        }
    }
    const json& s = rep["stats"];
    const char* stats[3] = {"final_balance", "max_drawdown", "max_drawdown_pct"};
    for (int k = 0; k < 3; ++k)
        if (s[stats[k]].get<double>() != end[k + 1])
            return std::string(stats[k]) + " " + s[stats[k]].dump() + " against the reference's " +
                   std::to_string(end[k + 1]);
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const bool langs = !(argc > 3 && std::string(argv[3]) == "tvk");
    const char* cli = std::getenv("TOVIK_CLI");
    const std::string engine =
        cli && *cli ? std::string(cli) : std::string(TOVIK_BUILD_DIR) + "/tovik";
    const std::string ref = std::string(TOVIK_BUILD_DIR) + "/ema_cross_ref";
    const std::string here = std::string(TOVIK_SOURCE_DIR) + "/tools/bench/backtest/";
    const fs::path dir =
        fs::temp_directory_path() / ("backtest-job-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string bars = write_bars(dir / "b.csv", count);
    // The host's environment for an engine job: the usual variables and the Python it found.
    std::vector<std::string> env;
    for (const char* name : {"PATH", "HOME", "LANG", "TMPDIR"})
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    std::string why;
    const char* py_env = std::getenv("TOVIK_PYTHON");
    const std::string python =
        py_env && *py_env ? py_env : tovik::py::find_python(&why).value_or("");
    if (!python.empty()) env.push_back("TOVIK_PYTHON=" + python);

    // The host's flags for a 5-digit market.
    auto backtest = [&](const std::string& script) {
        return std::vector<std::string>{
            engine,        "backtest", script,         "--bars", bars,    "--json",
            "--symbol",    "EURUSD",   "--point",      "1e-05",  "--pip", "0.0001",
            "--tick-size", "1e-05",    "--tick-value", "1.0",    "--tf",  "900"};
    };
    std::vector<Job> jobs = {
        {"reference, parse alone", {ref, bars, "--parse"}, rounds},
        {"reference", {ref, bars}, rounds},
        {"do-nothing (Tovik Script)", backtest(here + "nothing.tvk"), rounds},
        {"Tovik Script", backtest(here + "ema_cross.tvk"), rounds},
    };
    if (langs) {
        jobs.push_back({"JavaScript",
                        backtest(std::string(TOVIK_SOURCE_DIR) + "/src/host/examples/ema_cross.js"),
                        rounds});
        jobs.push_back({"Python", backtest(here + "ema_cross.py"), std::min(rounds, 3)});
    }
    // Rounds interleaved, so a change in the machine's load reaches every job alike, each round
    // starting one job further on: the run after a long Python job, or the first one, is not
    // always the same job's.
    for (int round = 0; round < rounds; ++round)
        for (std::size_t k = 0; k < jobs.size(); ++k) {
            Job& j = jobs[(k + static_cast<std::size_t>(round)) % jobs.size()];
            if (round < j.rounds) run_once(j, dir, env);
        }

    int failed = 0;
    for (const Job& j : jobs)
        if (j.code != 0) {
            std::fprintf(stderr, "%s failed (%d): %s\n", j.name.c_str(), j.code, j.err.c_str());
            failed = 1;
        }
    std::vector<RefTrade> ref_trades;
    double end[4] = {};
    if (!failed && !read_reference(jobs[1].out, &ref_trades, end)) {
        std::fprintf(stderr, "the reference's output does not read\n");
        failed = 1;
    }
    if (!failed) {
        for (std::size_t k = 3; k < jobs.size(); ++k) {
            std::string diff = compare(jobs[k].out, ref_trades, end);
            if (!diff.empty()) {
                std::fprintf(stderr, "%s differs from the reference: %s\n", jobs[k].name.c_str(),
                             diff.c_str());
                failed = 1;
            }
        }
    }
    std::printf(
        "tovik backtest of %zu generated M15 bars (%s, %.1f MB), %s; median of %d runs "
        "(Python %d), wall time and processor time\n",
        count, engine.c_str(), static_cast<double>(fs::file_size(bars)) / 1e6,
        failed ? "RESULTS DIFFER" : "trade for trade equal to the reference", rounds,
        std::min(rounds, 3));
    std::printf("  reference: %zu trades, final balance %.2f\n", ref_trades.size(), end[1]);
    const double parse = median(jobs[0].ms), base = median(jobs[1].ms);
    const double parse_cpu = median(jobs[0].cpu), base_cpu = median(jobs[1].cpu);
    std::printf("  %-26s %10s %8s %8s %10s %8s %8s\n", "", "wall ms", "/ ref", "/ parse", "cpu ms",
                "/ ref", "/ parse");
    for (const Job& j : jobs) {
        const double m = median(j.ms), c = median(j.cpu);
        std::printf("  %-26s %10.1f %7.2fx %7.2fx %10.1f %7.2fx %7.2fx\n", j.name.c_str(), m,
                    m / base, m / parse, c, c / base_cpu, c / parse_cpu);
    }
    // BENCH_KEEP=1 keeps the bars file and says where, for profiling a job by hand.
    if (const char* keep = std::getenv("BENCH_KEEP"); keep && *keep)
        std::printf("kept %s\n", bars.c_str());
    else
        fs::remove_all(dir);
    return failed;
}
