// The example strategies the program carries (GET "/api/examples").
#pragma once
#include <nlohmann/json.hpp>

namespace tovik::host {

// `file` and `source` of ema_cross.js, nfp_breakout.py and rsi_revert.js, in that order.
nlohmann::json example_strategies();

}  // namespace tovik::host
