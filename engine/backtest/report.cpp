#include "backtest/report.hpp"

#include <cmath>

namespace tovik::backtest {

using ojson = nlohmann::ordered_json;

Stats compute_stats(const Outcome& out) {
    Stats s;
    s.final_balance = out.final_balance;
    s.net = out.final_balance - out.initial;
    s.trades = out.trades.size();
    std::size_t wins = 0;
    for (const auto& t : out.trades) {
        if (t.pnl > 0) {
            ++wins;
            s.gross_profit += t.pnl;
        } else {
            s.gross_loss += t.pnl;
        }
    }
    if (s.trades) {
        s.win_rate = 100.0 * static_cast<double>(wins) / static_cast<double>(s.trades);
        s.expectancy = s.net / static_cast<double>(s.trades);
    }
    if (s.gross_loss < 0) s.profit_factor = s.gross_profit / -s.gross_loss;
    s.max_drawdown = out.equity.max_drawdown();
    s.max_drawdown_pct = out.equity.max_drawdown_pct();
    return s;
}

namespace {

ojson number_or_null(double x) {
    return std::isfinite(x) ? ojson(x) : ojson(nullptr);
}

ojson time_json(double t) {
    double r = std::round(t);
    if (std::fabs(t - r) < 1e-6 && std::fabs(r) < 9e15) return ojson(static_cast<std::int64_t>(r));
    return number_or_null(t);
}

std::string count_text(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

ojson report_json(const std::string& name, const Outcome& out, std::vector<std::string> notes) {
    Stats s = compute_stats(out);
    ojson stats = {
        {"net", s.net},
        {"trades", s.trades},
        {"win_rate", s.win_rate},
        {"profit_factor", s.profit_factor ? ojson(*s.profit_factor) : ojson(nullptr)},
        {"max_drawdown_pct", s.max_drawdown_pct},
        {"max_drawdown", s.max_drawdown},
        {"expectancy", s.expectancy},
        {"gross_profit", s.gross_profit},
        {"gross_loss", s.gross_loss},
        {"final_balance", s.final_balance},
    };
    ojson trades = ojson::array();
    for (const auto& t : out.trades) {
        ojson j = {
            {"id", t.id},
            {"side", desk::side_name(t.side)},
            {"entry_time", time_json(t.entry_time)},
            {"exit_time", time_json(t.exit_time)},
            {"entry", t.entry},
            {"exit", t.exit},
            {"lots", t.lots},
            {"sl", t.sl ? ojson(*t.sl) : ojson(nullptr)},
            {"tp", t.tp ? ojson(*t.tp) : ojson(nullptr)},
            {"reason", t.reason},
            {"pnl", t.pnl},
            {"origin", t.origin},
        };
        if (!t.why.empty()) j["why"] = t.why;
        trades.push_back(std::move(j));
    }
    const auto& thinned = out.equity.shown();
    if (thinned.size() < out.equity.closes())
        notes.push_back("Equity: " + std::to_string(thinned.size()) + " of " +
                        std::to_string(out.equity.closes()) +
                        " bar closes are shown (the first and last kept); drawdowns use them all.");
    ojson equity = ojson::array();
    for (const auto& [t, e] : thinned)
        equity.push_back({time_json(t), number_or_null(e)});
    ojson annotations = ojson::array();
    for (const auto& [t, text] : out.annotations)
        annotations.push_back({time_json(t), text});
    if (out.annotations_dropped)
        notes.push_back("Only the first " + std::to_string(out.annotations.size()) +
                        " explanations are kept; " + std::to_string(out.annotations_dropped) +
                        " more were left out.");
    if (out.skipped_orders)
        notes.push_back(count_text(out.skipped_orders, "order was", "orders were") +
                        " skipped: the stop or target had no value yet (indicators still warming "
                        "up).");
    if (out.min_lot_orders)
        notes.push_back(count_text(out.min_lot_orders, "trade was", "trades were") +
                        " sized below the smallest lot and took the smallest lot, risking more "
                        "than the set risk.");
    if (out.ignored_orders)
        notes.push_back(count_text(out.ignored_orders, "entry was", "entries were") +
                        " left out by the side setting.");
    if (out.fallback_bars)
        notes.push_back(count_text(out.fallback_bars, "bar had", "bars had") +
                        " no one-minute bars inside; such bars are modelled from their own open, "
                        "high, low and close.");
    ojson j = {
        {"name", name},
        {"bars", out.bars},
        {"stats", std::move(stats)},
        {"trades", std::move(trades)},
        {"equity", std::move(equity)},
        {"annotations", std::move(annotations)},
        {"notes", notes},
    };
    return j;
}

}  // namespace tovik::backtest
