// The backtest report as JSON: stats, trades, equity (thinned), annotations and notes.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backtest/simulator.hpp"

namespace tovik::backtest {

struct Stats {
    double net = 0;
    std::size_t trades = 0;
    double win_rate = 0;                  // per cent
    std::optional<double> profit_factor;  // nothing without a losing trade
    double max_drawdown_pct = 0;
    double max_drawdown = 0;
    double expectancy = 0;
    double gross_profit = 0;
    double gross_loss = 0;  // the sum of the losing trades, 0 or below
    double final_balance = 0;
};

Stats compute_stats(const Outcome& out);

// `notes` come first (the fill model's, the settings'); the report adds its own after them.
nlohmann::ordered_json report_json(const std::string& name, const Outcome& out,
                                   std::vector<std::string> notes);

}  // namespace tovik::backtest
