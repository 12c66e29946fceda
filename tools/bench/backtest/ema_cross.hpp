// The EMA cross with ATR stops that the backtest benchmarks run, read from its file beside this
// one.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

inline std::string ema_cross_script() {
    std::ifstream in(TOVIK_SOURCE_DIR "/tools/bench/backtest/ema_cross.tvk");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
