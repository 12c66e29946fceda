/*
 * Compares an order's price with the side of the quote it would trade at: limits wait for a better
 * price, stops for a worse one, and equality fills both.
 */
#include "desk/execution.hpp"

namespace tovik::desk {

bool order_triggered(const PendingOrder& o, const Quote& q) {
    double px = entry_price(o.side, q);
    bool buy = o.side == Side::buy;
    if (o.kind == OrderKind::limit) return buy ? px <= o.price : px >= o.price;
    return buy ? px >= o.price : px <= o.price;
}

OrderKind kind_for_price(Side side, double price, const Quote& q) {
    if (side == Side::buy) return price < q.ask ? OrderKind::limit : OrderKind::stop;
    return price > q.bid ? OrderKind::limit : OrderKind::stop;
}

}  // namespace tovik::desk
