// Reading a bars CSV: the header "time,open,high,low,close,tick_volume,spread", then one bar a
// line. Numbers in any form strtod reads (exponents too).
#pragma once
#include <string>
#include <vector>

#include "strategy/runtime.hpp"

namespace tovik::backtest {

// The bars, or false and a sentence naming the file and the row.
bool read_bars_file(const std::string& path, std::vector<strategy::Bar>* out, std::string* error);
bool parse_bars_csv(const std::string& text, const std::string& path,
                    std::vector<strategy::Bar>* out, std::string* error);

}  // namespace tovik::backtest
