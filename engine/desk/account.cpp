/*
 * Turns price moves into money for one account and carries a position through its life:
 * open_position appends it, mark_position revalues it at a quote, and close_volume books its P/L
 * into the balance and its trade into the history. P/L comes from move_pnl throughout, so open and
 * closed figures agree. Positions sit in a vector, so a pointer or reference from open_position or
 * find_position holds only until a position is added or removed.
 */
#include "desk/account.hpp"

#include <algorithm>
#include <cmath>

namespace tovik::desk {

Account new_account(double balance, std::int64_t now_ms) {
    Account a;
    a.balance = a.initial = a.day_start = balance;
    a.day = utc_day(now_ms);
    return a;
}

double equity(const Account& a) {
    double e = a.balance;
    for (const auto& p : a.positions)
        e += p.pnl;
    return e;
}

double move_pnl(const SymbolSpec& s, Side side, double entry, double price, double volume) {
    return (price - entry) * direction(side) * unit_value(s) * volume;
}

double distance(const SymbolSpec& s, double a, double b) {
    return round_price(std::fabs(a - b), s.digits + 1);
}

void mark_position(Position& p, const SymbolSpec& s, const Quote& q) {
    p.price = p.side == Side::buy ? q.bid : q.ask;
    p.pnl = move_pnl(s, p.side, p.entry, p.price, p.volume);
    double move = round_price((p.price - p.entry) * direction(p.side), s.digits + 1);
    // A move against the position is negative here, so its negation feeds MAE. Both figures start
    // at 0 and only grow, which keeps them at 0 or above.
    p.mfe = std::max(p.mfe, move);
    p.mae = std::max(p.mae, -move);
}

Position& open_position(Account& a, std::int64_t ticket, const SymbolSpec& s, Side side,
                        double volume, double price, std::optional<double> sl,
                        std::optional<double> tp, std::int64_t now_ms, const std::string& requester,
                        const std::string& comment) {
    // Made in place: the backtester opens a position every few dozen bars.
    Position& p = a.positions.emplace_back();
    p.ticket = ticket;
    p.symbol = s.name;
    p.side = side;
    p.volume = p.vol0 = volume;
    p.entry = p.price = price;
    p.sl = sl;
    p.tp = tp;
    p.open_ms = now_ms;
    p.requester = requester;
    p.comment = comment;
    // A buy at 100 with its stop at 95 gives 5. A stop at the entry or on the winning side leaves
    // risk0 empty, and trade_of_close then gives no r.
    if (sl && (price - *sl) * direction(side) > 0) p.risk0 = distance(s, price, *sl);
    return p;
}

ClosedTrade trade_of_close(const Position& p, const SymbolSpec& s, double volume, double price,
                           std::int64_t now_ms, const std::string& reason) {
    ClosedTrade t;
    t.ticket = p.ticket;
    t.symbol = p.symbol;
    t.side = p.side;
    t.volume = volume;
    t.entry = p.entry;
    t.exit = price;
    t.open_ms = p.open_ms;
    t.close_ms = now_ms;
    t.pnl = move_pnl(s, p.side, p.entry, price, volume);
    t.risk0 = p.risk0;
    if (p.risk0 && *p.risk0 > 0) t.r = (price - p.entry) * direction(p.side) / *p.risk0;
    double move = round_price((price - p.entry) * direction(p.side), s.digits + 1);
    t.mae = std::max(p.mae, -move);
    t.mfe = std::max(p.mfe, move);
    t.reason = reason;
    t.requester = p.requester;
    t.comment = p.comment;
    return t;
}

ClosedTrade close_volume(Account& a, std::size_t index, const SymbolSpec& s, double volume,
                         double price, std::int64_t now_ms, const std::string& reason) {
    Position& p = a.positions[index];
    // A billionth of a step absorbs float noise. Asking for more than is held also closes the
    // whole.
    bool whole = volume >= p.volume - 1e-9 * s.volume_step;
    if (whole) volume = p.volume;
    // Made before the erase below, after which p no longer refers to this position.
    ClosedTrade t = trade_of_close(p, s, volume, price, now_ms, reason);
    a.balance += t.pnl;
    if (whole) {
        a.positions.erase(a.positions.begin() + static_cast<std::ptrdiff_t>(index));
    } else {
        // The nudge before rounding down keeps a full step: 0.3 - 0.1 is a hair under 0.2 in a
        // double and could drop to 0.19 at a step of 0.01.
        p.volume = floor_to_step(s, p.volume - volume + 1e-9 * s.volume_step);
        p.pnl = move_pnl(s, p.side, p.entry, p.price, p.volume);
    }
    a.history.push_back(t);
    return t;
}

Position* find_position(Account& a, std::int64_t ticket) {
    for (auto& p : a.positions)
        if (p.ticket == ticket) return &p;
    return nullptr;
}

PendingOrder* find_order(Account& a, std::int64_t ticket) {
    for (auto& o : a.orders)
        if (o.ticket == ticket) return &o;
    return nullptr;
}

int position_index(const Account& a, std::int64_t ticket) {
    for (std::size_t i = 0; i < a.positions.size(); ++i)
        if (a.positions[i].ticket == ticket) return static_cast<int>(i);
    return -1;
}

}  // namespace tovik::desk
