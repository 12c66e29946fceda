// A price bar as host and accounts keep it.
#pragma once
#include <vector>

namespace tovik {

// time (seconds since the epoch, start of the bar), open, high, low, close, tick volume, spread.
struct Bar {
    double time = 0, open = 0, high = 0, low = 0, close = 0, tick_volume = 0, spread = 0;
};
using BarList = std::vector<Bar>;

}  // namespace tovik
