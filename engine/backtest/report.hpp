// The backtest report as JSON: stats, trades, equity (thinned), annotations and notes.
#pragma once
#include <iosfwd>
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

// `notes` come first (the fill model's, the settings'); the report adds its own after them. Its
// "trades" is an empty list that write_report fills: a JSON value per trade cost a long test
// more than its bars.
nlohmann::ordered_json report_json(const std::string& name, const Outcome& out,
                                   std::vector<std::string> notes);

// The report as one line of JSON on `out`, as the library dumps it (compact, invalid UTF-8
// replaced), with `trades` written into its "trades" straight from the list, a piece at a time.
void write_report(std::ostream& out, const nlohmann::ordered_json& report,
                  const std::vector<Trade>& trades);

}  // namespace tovik::backtest
