// Helpers of the JavaScript and Python strategy tests: scripts and bars in temp files, the engine
// program run as the host runs it, and backtest reports read back.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backtest/commands.hpp"
#include "core/process.hpp"
#include "sample_bars.hpp"
#include "scratch_dir.hpp"

namespace script_test {

using nlohmann::json;

inline std::string temp_path(const std::string& name) {
    return (scratch::dir("scripts") / name).string();
}

inline std::string write_text(const std::string& name, const std::string& text) {
    std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The sample series as a bars CSV.
inline std::string sample_csv(const std::string& name, std::uint64_t count, std::uint64_t seed = 3,
                              std::int64_t seconds = 900, std::int64_t start = 1700000000) {
    std::ostringstream out;
    out << "time,open,high,low,close,tick_volume,spread\n";
    char line[200];
    for (const auto& b : tovik::sample_bars(seed, count, seconds, start)) {
        std::snprintf(line, sizeof line, "%lld,%.5f,%.5f,%.5f,%.5f,%g,%g\n",
                      static_cast<long long>(b.time), b.open, b.high, b.low, b.close, b.tick_volume,
                      b.spread);
        out << line;
    }
    return write_text(name, out.str());
}

struct Result {
    int code = -1;
    std::string out, err;
};

// `tovik` itself, with extra environment.
inline Result run_tovik(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env = {},
                        const std::vector<std::string>& unset = {}) {
    tovik::SpawnOptions o;
    o.argv = {std::string(TOVIK_BUILD_DIR) + "/tovik"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set = env;
    o.env_unset = unset;
    o.pipe_stdout = o.pipe_stderr = true;
    auto r = tovik::run_child(o, "", std::chrono::milliseconds(60000));
    return {r.exit_code, r.out, r.err};
}

// The backtest sub-command in this process.
inline Result backtest(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Result r;
    r.code = tovik::backtest::backtest_command(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

inline Result check(const std::string& path) {
    std::ostringstream out, err;
    Result r;
    r.code = tovik::backtest::check_command({path}, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// The trades of a report without their texts, for comparing runs.
inline json trade_core(const json& report) {
    json out = json::array();
    for (const auto& t : report.at("trades"))
        out.push_back({t["side"], t["entry_time"], t["exit_time"], t["entry"], t["exit"], t["lots"],
                       t["sl"], t["tp"], t["reason"], t["pnl"]});
    return out;
}

}  // namespace script_test
