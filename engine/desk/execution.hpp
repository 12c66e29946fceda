// Fill rules: which side of a quote an order trades at, when pending orders trigger and when
// stops and targets are hit. Buys fill at the ask and close at the bid; sells the reverse.
#pragma once
#include "desk/account.hpp"

namespace tovik::desk {

inline double entry_price(Side side, const Quote& q) {
    return side == Side::buy ? q.ask : q.bid;
}
inline double exit_price(Side side, const Quote& q) {
    return side == Side::buy ? q.bid : q.ask;
}

// Whether the quote fills the pending order (at entry_price of its side).
bool order_triggered(const PendingOrder& o, const Quote& q);

// The kind a pending order at `price` must be for the market now: a buy below the ask is a limit,
// at or above it a stop; a sell above the bid is a limit, at or below it a stop.
OrderKind kind_for_price(Side side, double price, const Quote& q);

enum class ExitHit { none, stop, target };

// Whether `price` lies beyond `level` in the position's favour (at the level counts).
inline bool reached(Side side, double price, double level) {
    return (price - level) * direction(side) >= 0;
}

// A stop is hit when the closing price reaches it, a target likewise; the stop wins when a quote
// reaches both. Inline: the backtester asks on every step of a bar's path.
inline ExitHit exit_hit(const Position& p, const Quote& q) {
    double px = exit_price(p.side, q);
    if (p.sl && (px - *p.sl) * direction(p.side) <= 0) return ExitHit::stop;
    if (p.tp && reached(p.side, px, *p.tp)) return ExitHit::target;
    return ExitHit::none;
}

}  // namespace tovik::desk
