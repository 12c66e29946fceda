/*
 * Turns a finished backtest into one line of JSON in two steps. report_json works out the
 * statistics and builds a JSON object of everything but the trades; write_report then sends that
 * object out and puts the trades into its empty "trades" list straight from the vector. The put_
 * functions write JSON text by hand for the trades, so their output must match what the library
 * gives for the same values.
 */
#include "backtest/report.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <ostream>

namespace tovik::backtest {

using ojson = nlohmann::ordered_json;

// The net comes from the balances, the gross sums from the trades. Trades of 100, -40 and 0 with a
// net of 60 give a win rate of 33.3, a profit factor of 2.5 and an expectancy of 20. A trade that
// ends at exactly 0 is not a win, so it lowers the win rate and adds nothing to either sum.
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
    // Without trades both averages stay 0 instead of dividing by zero.
    if (s.trades) {
        s.win_rate = 100.0 * static_cast<double>(wins) / static_cast<double>(s.trades);
        s.expectancy = s.net / static_cast<double>(s.trades);
    }
    // With no loss to divide by, the factor stays absent and is reported as null.
    if (s.gross_loss < 0) s.profit_factor = s.gross_profit / -s.gross_loss;
    s.max_drawdown = out.equity.max_drawdown();
    s.max_drawdown_pct = out.equity.max_drawdown_pct();
    return s;
}

namespace {

// JSON has no NaN or infinity, so these become null.
ojson number_or_null(double x) {
    return std::isfinite(x) ? ojson(x) : ojson(nullptr);
}

// A time within a millionth of a whole second is written as an integer: 60.0000001 gives 60, while
// 60.5 stays as it is. The bound of 9e15 lies below 2^53, where a double still holds each integer
// exactly and the cast cannot overflow. NaN fails both comparisons and ends as null.
ojson time_json(double t) {
    double r = std::round(t);
    if (std::fabs(t - r) < 1e-6 && std::fabs(r) < 9e15) return ojson(static_cast<std::int64_t>(r));
    return number_or_null(t);
}

std::string count_text(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// `notes` is taken by value because the report's own notes are added to it on the way; it may go
// into the object only after the last of them.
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
    const auto& thinned = out.equity.shown();
    // The curve is thinned only when it holds fewer points than the test had closes; the note
    // tells the reader that the drawdowns do not come from the shown points alone.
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
    // The ordered object keeps its keys in the order given here, and write_report sends them out
    // in that order. The "trades" key must stay, though its list is empty, since write_report puts
    // the trades where it meets that key.
    ojson j = {
        {"name", name},
        {"bars", out.bars},
        {"stats", std::move(stats)},
        {"trades", ojson::array()},  // write_report writes them
        {"equity", std::move(equity)},
        {"annotations", std::move(annotations)},
        {"notes", notes},
    };
    return j;
}

namespace {

// The size at which put_trades passes its text on. It is tested after a whole trade, so a piece
// can run somewhat over it.
constexpr std::size_t kReportChunk = 65536;

// The text the JSON library gives for these values, written without a JSON value in between.
void put_int(std::string& s, std::int64_t v) {
    // The longest 64-bit integer takes 20 characters with its sign, so to_chars cannot run out of
    // room.
    char buf[24];
    s.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void put_double(std::string& s, double x) {
    // The library's number writer takes only finite values, so the rest must be caught before it.
    if (!std::isfinite(x)) {
        s += "null";
        return;
    }
    char buf[64];  // the library's own number buffer
    s.append(buf, nlohmann::detail::to_chars(buf, buf + sizeof buf, x));
}

// Follows the same rule as time_json, so a trade's times look like those of the equity and
// annotations. A change to one belongs in the other.
void put_time(std::string& s, double t) {
    double r = std::round(t);
    if (std::fabs(t - r) < 1e-6 && std::fabs(r) < 9e15)
        put_int(s, static_cast<std::int64_t>(r));
    else
        put_double(s, t);
}

// Printable ASCII without a quote or backslash is its own JSON text; anything else goes
// through the library (escapes, invalid UTF-8 replaced).
void put_text(std::string& s, std::string_view text) {
    bool plain = true;
    for (unsigned char c : text)
        plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    if (plain) {
        s += '"';
        s += text;
        s += '"';
    } else {
        s += ojson(std::string(text)).dump(-1, ' ', false, ojson::error_handler_t::replace);
    }
}

// The trades, handed to `flush` every 64 KB or so: a long test's report is megabytes, and a
// buffer of them all cost more in fresh pages than their writing.
template <class Flush>
void put_trades(std::string& s, const std::vector<Trade>& trades, Flush flush) {
    s += '[';
    bool first = true;
    for (const auto& t : trades) {
        // The comma goes before each trade but the first, so the list never ends in one.
        s += first ? "{\"id\":" : ",{\"id\":";
        first = false;
        put_int(s, t.id);
        s += ",\"side\":";
        put_text(s, desk::side_name(t.side));
        s += ",\"entry_time\":";
        put_time(s, t.entry_time);
        s += ",\"exit_time\":";
        put_time(s, t.exit_time);
        s += ",\"entry\":";
        put_double(s, t.entry);
        s += ",\"exit\":";
        put_double(s, t.exit);
        s += ",\"lots\":";
        put_double(s, t.lots);
        s += ",\"sl\":";
        // A trade without a stop or target keeps the key with null, while "why" is left out
        // altogether when it is empty.
        if (t.sl)
            put_double(s, *t.sl);
        else
            s += "null";
        s += ",\"tp\":";
        if (t.tp)
            put_double(s, *t.tp);
        else
            s += "null";
        s += ",\"reason\":";
        put_text(s, t.reason);
        s += ",\"pnl\":";
        put_double(s, t.pnl);
        s += ",\"origin\":";
        put_text(s, t.origin);
        if (!t.why.empty()) {
            s += ",\"why\":";
            put_text(s, t.why);
        }
        s += '}';
        // flush() empties `s`, which also holds the report's text from before the trades. What
        // remains after the last trade is left in `s` for the caller.
        if (s.size() >= kReportChunk) flush();
    }
    s += ']';
}

}  // namespace

void write_report(std::ostream& out, const ojson& report, const std::vector<Trade>& trades) {
    std::string s;
    s.reserve(kReportChunk + 4096);
    // Works on the same `s` that put_trades is given; clearing it there is what keeps the buffer
    // small over a long list.
    auto flush = [&] {
        out.write(s.data(), static_cast<std::streamsize>(s.size()));
        s.clear();
    };
    s += '{';
    bool first = true;
    // Values other than the trades are added whole, so a long equity list can take the buffer past
    // its reserved size.
    for (const auto& [key, value] : report.items()) {
        if (!first) s += ',';
        first = false;
        put_text(s, key);
        s += ':';
        if (key == "trades")
            put_trades(s, trades, flush);
        else
            s += value.dump(-1, ' ', false, ojson::error_handler_t::replace);
    }
    s += '}';
    // Sends what is left in the buffer. The stream itself is not flushed or tested here;
    // backtest_command does both after it adds the line's end.
    flush();
}

}  // namespace tovik::backtest
