// The backtester: walks bars (and their one-minute bars) as quotes through the desk's own account
// and fill rules, asks the strategy at each bar's close, and fills its orders at the next open.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desk/account.hpp"
#include "desk/symbols.hpp"
#include "strategy/runtime.hpp"

namespace tovik::backtest {

using strategy::Bar;

enum class FillModel { open, ohlc, m1, ticks };

std::optional<FillModel> parse_model(const std::string& word);
const char* model_name(FillModel m);

struct Settings {
    desk::SymbolSpec spec;
    double tf_seconds = 0;
    double balance = 10000;
    std::optional<double> risk_pct;       // overrides the strategy's own
    std::optional<double> spread_points;  // overrides the bars' spread
    double commission = 0;                // money per lot, for the round turn
    int side = 0;                         // 1 long only, -1 short only, 0 both
    FillModel model = FillModel::ohlc;
};

struct Trade {
    std::int64_t id = 0;
    desk::Side side = desk::Side::buy;
    double entry_time = 0, exit_time = 0;
    double entry = 0, exit = 0, lots = 0;
    std::optional<double> sl, tp;
    std::string reason;       // "stop", "target", "exit", "reverse", "end"
    double pnl = 0;           // after commission
    const char* origin = "";  // "market at the next bar's open", "stop order", "limit order"
    std::string why;
};

constexpr std::size_t kMostEquityPoints = 2000;

// The equity at bar closes as a report shows it: every one up to `most` points, beyond that every
// k-th with the first and the last kept; the drawdowns over every one. Kept as the bars are
// walked, so a long test holds no point per bar.
class EquityCurve {
  public:
    // `closes`: how many bar closes will come; `initial`: the balance the peak starts from.
    void start(std::size_t closes, double initial, std::size_t most);
    // Inline: it runs on every bar.
    void add(double time, double equity) {
        // A close before the last is never replaced, so it is taken at once.
        if (!held_ && seen_ + 1 < total_) {
            take(time, equity);
            return;
        }
        if (held_) take(newest_.first, newest_.second);
        newest_ = {time, equity};
        held_ = true;
    }
    // The last close's equity becomes `final_balance` (the position closed at the end).
    void finish(double final_balance);

    const std::vector<std::pair<double, double>>& shown() const { return shown_; }
    std::size_t closes() const { return seen_; }
    double max_drawdown() const { return max_drawdown_; }
    double max_drawdown_pct() const { return max_drawdown_pct_; }

  private:
    [[gnu::always_inline]] void take(double time, double equity) {
        if (equity >= peak_) {
            peak_ = equity;
            deepest_ = 0;
        } else if (double dd = peak_ - equity; dd > deepest_) {
            // Under one peak the percentage grows with the drawdown (rounding keeps order), so
            // only a drawdown deeper than any since the peak can raise either maximum.
            deepest_ = dd;
            max_drawdown_ = std::max(max_drawdown_, dd);
            if (peak_ > 0) max_drawdown_pct_ = std::max(max_drawdown_pct_, dd / peak_ * 100);
        }
        std::size_t i = seen_++;
        // Every step_-th point, counted down rather than divided for.
        bool due = until_shown_ == 0;
        until_shown_ = due ? step_ - 1 : until_shown_ - 1;
        if (due || i + 1 >= total_) shown_.emplace_back(time, equity);
    }
    std::size_t total_ = 0, step_ = 1, seen_ = 0, until_shown_ = 0;
    double peak_ = 0, max_drawdown_ = 0, max_drawdown_pct_ = 0;
    double deepest_ = 0;  // the deepest drawdown since the peak was made
    bool held_ = false;   // the newest point waits: the final balance may replace it
    std::pair<double, double> newest_{};
    std::vector<std::pair<double, double>> shown_;
};

struct Outcome {
    bool ok = true;
    std::string error;  // the strategy's fault, "line N: ..." for Tovik Script
    std::size_t bars = 0;
    double initial = 0;
    double final_balance = 0;
    std::vector<Trade> trades;
    EquityCurve equity;
    std::vector<std::pair<double, std::string>> annotations;
    std::size_t annotations_dropped = 0;
    std::size_t skipped_orders = 0;  // stop or target without a value
    std::size_t min_lot_orders = 0;  // sized below the smallest lot
    std::size_t fallback_bars = 0;   // m1/ticks bars without one-minute bars inside
    std::size_t ignored_orders = 0;  // against the --side setting
};

// `sub` holds the one-minute bars for the m1 and ticks models (in time order), or nothing.
Outcome simulate(const std::vector<Bar>& bars, const std::vector<Bar>* sub,
                 const Settings& settings, strategy::Runtime& runtime);

}  // namespace tovik::backtest
