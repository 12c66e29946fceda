// Reading a bars CSV: the header "time,open,high,low,close,tick_volume,spread", then one bar a
// line. Numbers in any form strtod reads (exponents too); the plain decimals of a bars file as
// the host writes it are read by std::from_chars, to the same doubles.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "strategy/runtime.hpp"

namespace tovik::backtest {

// The bars, or false and a sentence naming the file and the row. The file is read once, without
// copies (mapped when it is a regular file).
bool read_bars_file(const std::string& path, std::vector<strategy::Bar>* out, std::string* error);
bool parse_bars_csv(std::string_view text, const std::string& path, std::vector<strategy::Bar>* out,
                    std::string* error);

}  // namespace tovik::backtest
