// What one quote does to the account, in this order: the day rolls over, pending orders expire and
// fill, positions are valued, stops and targets are hit, then management plans run. A position
// filled by this quote is checked against the same quote.
#include <algorithm>
#include <cmath>

#include "desk/broker.hpp"
#include "desk/desk_commands.hpp"
#include "desk/execution.hpp"
#include "desk/plan.hpp"
#include "desk/rigs.hpp"

namespace tovik::desk {

namespace {

// Runs before this quote fills or values anything, so day_start is the equity the earlier quotes
// left. The day comes from clock_ms, which cmd_quote does not let run backwards, so a late quote
// cannot bring back the day before.
void roll_day(Desk& d, Effects& fx) {
    std::int64_t day = utc_day(d.clock_ms);
    if (day == d.account.day) return;
    d.account.day = day;
    d.account.day_start = equity(d.account);
    d.account.trades_today = 0;
    fx.changed = true;
}

// Goes through the orders of all markets, not just the quoted one, since expiry depends on the
// clock alone. It runs ahead of fill_orders, so an order whose time is up at this very quote no
// longer fills.
void expire_orders(Desk& d, Effects& fx) {
    auto& orders = d.account.orders;
    for (auto it = orders.begin(); it != orders.end();) {
        if (it->expires_ms && d.clock_ms >= *it->expires_ms) {
            log_decision(d, it->requester, "expire #" + std::to_string(it->ticket), {}, it->ticket);
            it = orders.erase(it);
            fx.changed = true;
        } else {
            ++it;
        }
    }
}

void fill_orders(Desk& d, const SymbolSpec& s, const Quote& q, Effects& fx) {
    auto& orders = d.account.orders;
    for (std::size_t i = 0; i < orders.size();) {
        const PendingOrder& o = orders[i];
        if (o.symbol != s.name || !order_triggered(o, q)) {
            ++i;
            continue;
        }
        // The fill is at the quote's price for that side, not at the order's own, and the position
        // takes over the order's ticket, stop and target.
        Position& p =
            open_position(d.account, o.ticket, s, o.side, o.volume, entry_price(o.side, q), o.sl,
                          o.tp, d.clock_ms, o.requester, o.comment);
        opened_event(fx, p);
        // Comes last because `o` refers into this list and ends with the erase. The next order
        // moves into slot i, so i stays as it is.
        orders.erase(orders.begin() + static_cast<std::ptrdiff_t>(i));
        fx.changed = true;
    }
}

// Closes what the plan's scale-out steps took off this quote, never below the market's minimum.
void scale_out(Desk& d, std::int64_t ticket, const SymbolSpec& s, double wanted, Effects& fx) {
    int index = position_index(d.account, ticket);
    if (index < 0) return;
    const Position& p = d.account.positions[static_cast<std::size_t>(index)];
    const double tol = 1e-9 * s.volume_step;
    // With a minimum and step of 0.01, 0.025 wanted becomes 0.02, and 0.004 is first floored to 0
    // and then raised to 0.01.
    double volume = std::max(s.volume_min, floor_to_step(s, wanted));
    // What stays open must itself be a tradable size. Taking 0.02 off 0.03 with a minimum of 0.02
    // would leave 0.01, so all 0.03 goes. `tol` keeps rounding noise from deciding this.
    if (volume >= p.volume - tol || p.volume - volume < s.volume_min - tol) volume = p.volume;
    close_at_market(d, static_cast<std::size_t>(index), volume, "scale_out", fx);
}

// Everything the new order needs is read from the position before the close, which may take it out
// of the list and leave `p` referring to something else. The close goes first, so a rejected order
// leaves the old trade closed and no new one open.
void reverse_by_plan(Desk& d, std::int64_t ticket, const SymbolSpec& s, const Quote& q,
                     Effects& fx) {
    int index = position_index(d.account, ticket);
    if (index < 0) return;
    const Position& p = d.account.positions[static_cast<std::size_t>(index)];
    OrderRequest o;
    o.symbol = p.symbol;
    o.side = opposite(p.side);
    o.volume = p.volume;
    o.requester = p.manage ? p.manage->by : "human";
    // The distance counts from the new trade's entry: reversing a buy into a sell at 1.1000 with
    // reverse_sl 0.0030 puts the stop at 1.1030.
    if (p.manage && p.manage->reverse_sl)
        o.sl = round_price(entry_price(o.side, q) - direction(o.side) * *p.manage->reverse_sl,
                           s.digits);
    std::string comment = p.comment;
    log_decision(d, o.requester, "plan #" + std::to_string(ticket) + ": reverse", {}, ticket);
    close_at_market(d, static_cast<std::size_t>(index), p.volume, "reverse", fx);
    json reply = place_order(d, o, comment, std::nullopt, fx);
    if (reply.value("decision", "") == "rejected") {
        // Nobody waits for a reply to a plan's order, so a rejection goes out as an event. `bot`
        // and `name` stay null for another requester, and `name` also when that rig has ended.
        json bot = nullptr, name = nullptr;
        if (o.requester.rfind("bot:", 0) == 0) {
            bot = o.requester.substr(4);
            if (const Rig* r = find_rig(d, o.requester.substr(4))) name = r->name;
        }
        fx.events.push_back({{"ev", "rejected"},
                             {"requester", o.requester},
                             {"bot", bot},
                             {"bot_name", name},
                             {"symbol", o.symbol},
                             {"reasons", reply["reasons"]}});
    }
}

void run_positions(Desk& d, const SymbolSpec& s, const Quote& q, Effects& fx) {
    // Closing and reversing change the position list during the loop, so tickets are collected
    // first and each index is looked up again. A position that a reverse adds is not visited in
    // this pass.
    std::vector<std::int64_t> tickets;
    for (const auto& p : d.account.positions)
        if (p.symbol == s.name) tickets.push_back(p.ticket);
    for (auto ticket : tickets) {
        int index = position_index(d.account, ticket);
        if (index < 0) continue;
        if (d.broker && d.broker->closing.count(ticket)) continue;  // its close is on the way
        Position& p = d.account.positions[static_cast<std::size_t>(index)];
        mark_position(p, s, q);
        if (d.broker) {
            // Stops and targets are the terminal's; a plan's step goes to it as an order.
            if (!p.manage) continue;
            // Kept because run_plan writes p.sl directly; only the comparison with the old value
            // shows that the terminal needs a modify.
            const std::optional<double> sl = p.sl;
            PlanOutcome out = run_plan(p, s, d.clock_ms);
            if (out.changed) fx.changed = true;
            const std::string by = p.manage && !p.manage->by.empty() ? p.manage->by : "human";
            const std::string plan = "plan #" + std::to_string(ticket);
            if (out.time_stop) {
                log_decision(d, by, plan + ": time stop", {}, ticket);
                close_at_market(d, static_cast<std::size_t>(index), p.volume, "time", fx);
            } else if (out.reverse) {
                reverse_by_plan(d, ticket, s, q, fx);
            } else if (out.scale_volume > 0) {
                log_decision(d, by, plan + ": scale out", {}, ticket);
                scale_out(d, ticket, s, out.scale_volume, fx);
            } else if (p.sl != sl && p.sl) {
                log_decision(d, by, plan + ": stop " + format_price(s, *p.sl), {}, ticket);
                send_order(d, {{"action", "modify"}, {"ticket", ticket}, {"sl", *p.sl}}, by, "",
                           std::nullopt, fx);
            }
            continue;
        }
        // Tested against the stop as it stood before this quote's plan run. A stop the plan moves
        // below is therefore first tested on a later quote.
        ExitHit hit = exit_hit(p, q);
        if (hit != ExitHit::none) {
            close_at_market(d, static_cast<std::size_t>(index), p.volume,
                            hit == ExitHit::stop ? "stop" : "target", fx);
            continue;
        }
        if (!p.manage) continue;
        PlanOutcome out = run_plan(p, s, d.clock_ms);
        if (out.changed) fx.changed = true;
        if (out.time_stop) {
            close_at_market(d, static_cast<std::size_t>(index), p.volume, "time", fx);
        } else if (out.reverse) {
            reverse_by_plan(d, ticket, s, q, fx);
        } else if (out.scale_volume > 0) {
            scale_out(d, ticket, s, out.scale_volume, fx);
        }
    }
}

}  // namespace

// A refused quote, or one with a null price, returns before the clock, the stored quotes or the
// account are touched.
void cmd_quote(Desk& d, const json& cmd, Effects& fx) {
    auto bad = [&](std::string why) {
        fx.diagnostic = why;
        fx.reply["ok"] = false;
        fx.reply["error"] = std::move(why);
    };
    auto symbol = text_field(cmd, "symbol");
    const SymbolSpec* spec = symbol ? find_symbol(d.symbols, *symbol) : nullptr;
    if (!spec) return bad("The quote names no market this desk knows.");
    NumberField bid = number_field(cmd, "bid"), ask = number_field(cmd, "ask");
    if (bid.is_null || ask.is_null) {
        fx.reply["ok"] = true;  // no price now: nothing to do
        return;
    }
    // An ask equal to the bid is fine: a spread of zero is allowed.
    if (!bid.present || !ask.present || bid.bad || ask.bad || bid.value <= 0 ||
        ask.value < bid.value)
        return bad("The quote for " + *symbol + " needs a bid above 0 and an ask at or above it.");
    NumberField time = number_field(cmd, "time_ms");
    if (!time.present || time.is_null) time = number_field(cmd, "time_msc");
    std::int64_t t = d.clock_ms;
    // Below 9e15 a double still holds every whole millisecond (that ends at 2^53, about 9.007e15),
    // and the cast cannot overflow. With no usable time the clock stands still, except before the
    // first quote, when desk_now gives a start.
    if (time.present && !time.is_null && !time.bad && time.value >= 0 && time.value < 9e15)
        t = static_cast<std::int64_t>(time.value);
    else if (d.clock_ms == 0)
        t = desk_now(d);
    // A quote stamped earlier than the newest one still counts, but at the clock's time: at clock
    // 5000, one stamped 4000 is stored as 5000.
    d.clock_ms = std::max(d.clock_ms, t);
    Quote q{bid.value, ask.value, d.clock_ms};
    if (!d.broker) roll_day(d, fx);  // an account desk rolls its day on the sync
    // Stored before the steps below, so a lookup in d.quotes while they run finds this quote.
    d.quotes[spec->name] = q;
    if (!d.broker) {  // the terminal keeps the pending orders
        expire_orders(d, fx);
        fill_orders(d, *spec, q, fx);
    }
    run_positions(d, *spec, q, fx);
    // Triggers and rigs come after the positions, so they meet the account with this quote's
    // stops, targets and plans already done.
    run_triggers(d, spec->name, q, fx);
    if (!d.broker) run_rigs(d, spec->name, q, fx);
    fx.reply["ok"] = true;
}

}  // namespace tovik::desk
