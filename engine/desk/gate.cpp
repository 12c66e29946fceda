/*
 * Judges new orders and changes to positions or pending orders, and collects a sentence for each
 * rule they break; the list stays empty when nothing objects. check_order returns early while the
 * market, the broker link or the price rules the order out, then lets the remaining reasons add
 * up. The two change checks merge the requested fields with the current ones and share
 * account_rules with new orders, which skips the limits on opening trades for them. The checks
 * only read the account; apply_limits is what alters the rules they use.
 */
#include "desk/gate.hpp"

#include "desk/broker.hpp"

#include <algorithm>
#include <cmath>

#include "desk/execution.hpp"

namespace tovik::desk {

namespace {

// Slack for floating-point rounding: 0.1 + 0.2 lots still passes a limit of 0.3, and a loss that
// should equal its limit still counts as having reached it.
constexpr double kEps = 1e-9;

std::string pct(double x) {
    return fixed(x, 2) + "%";
}

bool ftmo(const Limits& l) {
    return l.pack == "ftmo";
}

// The day's loss limit in per cent (0: none); the pack caps it at 5 and sets 5 when it is off.
double daily_limit_pct(const Limits& l) {
    // With the pack a setting of 3 stays 3, while 8 and 0 both give 5.
    if (ftmo(l)) return l.daily > 0 ? std::min(l.daily, 5.0) : 5.0;
    return l.daily;
}

double drawdown_limit_pct(const Limits& l) {
    // The same shape with 10 as the ceiling: 6 stays 6, 12 and 0 give 10. Without the pack, 0
    // leaves the check off.
    if (ftmo(l)) return l.dd > 0 ? std::min(l.dd, 10.0) : 10.0;
    return l.dd;
}

std::string window_text(int minutes) {
    return utc_hhmm(static_cast<std::int64_t>(minutes) * 60000);
}

// Checks 5 and 8 to 13, shared by orders (with `new_trade`) and changes.
void account_rules(const GateView& v, const SymbolSpec& s, Side side, double entry,
                   std::optional<double> sl, double volume, bool new_trade,
                   std::optional<double> old_risk, std::vector<std::string>& reasons) {
    if (v.free) return;  // checks 8 to 12 are the user's rules
    const Limits& l = v.limits;
    double eq = equity(v.account);
    // 8. Risk per trade.
    if (l.risk > 0 && sl) {
        double risk = risk_at_stop(s, side, entry, *sl, volume);
        // Without positive equity a share cannot be computed, so the risk counts as 100 per cent.
        double of_equity = eq > 0 ? risk / eq * 100 : 100;
        // A change is refused only when it adds risk. With a 1% limit on 10,000, moving a stop so
        // that the risk falls from 300 to 200 passes, though 2% is still over. Without an
        // `old_risk`, as for a new order or a trade that had no stop, the limit applies outright.
        bool widens = !old_risk || risk > *old_risk + kEps;
        if (of_equity > l.risk + kEps && widens)
            reasons.push_back("Risk " + money(risk) + " (" + pct(of_equity) +
                              " of equity) is over your " + plain_number(l.risk) +
                              "% limit per trade.");
    }
    // Changes end here: the rules below restrict opening trades, and a user who has reached one
    // must still be able to move stops.
    if (!new_trade) return;
    // 9. Daily loss, open positions included.
    if (double p = daily_limit_pct(l); p > 0) {
        // A gain on the day counts as no loss. From a day start of 10,000 at 5% the limit is 500,
        // so equity of 9,500 already refuses.
        double loss = std::max(0.0, v.account.day_start - eq);
        double limit = v.account.day_start * p / 100;
        if (loss >= limit - kEps)
            reasons.push_back("Today's loss of " + money(loss) +
                              " has reached your daily limit of " + money(limit) + " (" +
                              plain_number(p) + "%" + (ftmo(l) ? ", FTMO rules" : "") + ").");
    }
    // 10. Drawdown and the prop-firm pack.
    if (double p = drawdown_limit_pct(l); p > 0) {
        // Measured from the initial balance, not from a later peak: 10,000 at 10% refuses at
        // equity of 9,000, even if the account once stood at 12,000.
        double loss = std::max(0.0, v.account.initial - eq);
        double limit = v.account.initial * p / 100;
        if (loss >= limit - kEps)
            reasons.push_back("The loss from the start, " + money(loss) +
                              ", has reached your drawdown limit of " + money(limit) + " (" +
                              plain_number(p) + "%" + (ftmo(l) ? ", FTMO rules" : "") + ").");
    }
    // 11. Open positions and the news blackout.
    if (l.pos > 0) {
        // Pending orders count because each may become a position. The new order is not included,
        // so a limit of 3 refuses when 3 already exist.
        double open = static_cast<double>(v.account.positions.size() + v.account.orders.size());
        if (open >= l.pos - kEps)
            reasons.push_back("You have " + plain_number(open) +
                              " open positions and pending orders; your limit is " +
                              plain_number(l.pos) + ".");
    }
    if (l.news > 0) {
        // `news` is in minutes on each side of the event, while calendar times are in seconds.
        // With 15, an event at 13:30 blocks from 13:15 to 13:45, both ends included.
        std::int64_t half = static_cast<std::int64_t>(std::llround(l.news * 60000));
        for (const auto& e : v.calendar) {
            std::int64_t t = e.time * 1000;
            if (v.now_ms >= t - half && v.now_ms <= t + half) {
                reasons.push_back("News pause: no new trades from " + utc_hhmm(t - half) + " to " +
                                  utc_hhmm(t + half) + " UTC around " + e.name + ".");
                break;
            }
        }
    }
    // 12. Pause after a loss, losses in a row, trades a day, no-trade times.
    const auto& hist = v.account.history;
    if (l.cool > 0) {
        // Walks back from the end of the history, which relies on trades being stored in closing
        // order. Wins are passed over and the latest loss alone decides: closed at 10:00 with a
        // pause of 30, it blocks until 10:30, when trading is allowed again.
        for (auto it = hist.rbegin(); it != hist.rend(); ++it) {
            if (it->pnl >= 0) continue;
            std::int64_t until = it->close_ms + static_cast<std::int64_t>(l.cool * 60000);
            if (v.now_ms < until)
                reasons.push_back("Pause after a loss: no new trades until " + utc_hhmm(until) +
                                  " UTC.");
            break;
        }
    }
    if (l.streak > 0) {
        std::int64_t today = utc_day(v.now_ms);
        int losses = 0;
        for (auto it = hist.rbegin(); it != hist.rend(); ++it) {
            // A win, a break-even trade or an earlier day ends the run. Loss, loss, win, loss
            // today therefore counts as 1.
            if (utc_day(it->close_ms) != today || it->pnl >= 0) break;
            ++losses;
        }
        if (losses >= l.streak - kEps)
            reasons.push_back("Losses in a row: " + std::to_string(losses) +
                              " today, your limit is " + plain_number(l.streak) +
                              "; no new trades until tomorrow.");
    }
    if (l.trades > 0) {
        // The counter belongs to `account.day`; when that is not today it is stale and reads as 0,
        // so this check does not need the day to have been rolled over first.
        int made = v.account.day == utc_day(v.now_ms) ? v.account.trades_today : 0;
        if (made >= l.trades - kEps)
            reasons.push_back("Trades a day: you made " + std::to_string(made) +
                              " today, your limit is " + plain_number(l.trades) + ".");
    }
    if (!l.windows.empty()) {
        int minute = static_cast<int>(((v.now_ms / 60000) % 1440 + 1440) % 1440);
        for (auto [start, end] : l.windows) {
            // A start later than the end wraps past midnight: 1320 to 360 is 22:00 to 06:00 and
            // holds both minute 1380 and minute 120. The end minute itself is outside.
            bool inside =
                start < end ? (minute >= start && minute < end) : (minute >= start || minute < end);
            if (inside) {
                reasons.push_back("No new trades between " + window_text(start) + " and " +
                                  window_text(end) + " UTC: it is one of your no-trade times.");
                break;
            }
        }
    }
    // 13, the sender's autonomy, is the desk's: it needs the levels (autonomy.cpp).
}

// Check 7 for a stop: required, and outside the spread on the losing side of `entry`.
void stop_rule(const Limits& l, const SymbolSpec& s, Side side, double entry, double spread,
               const NumberField* change, std::optional<double> sl, bool new_trade,
               std::vector<std::string>& reasons) {
    if (!sl) {
        // A change is held to this only when it touches the stop, so an order that never had one
        // can still have its price moved. `change` is null for new orders, hence the test before
        // it is read.
        if (l.sl && (new_trade || (change && change->present)))
            reasons.push_back(new_trade
                                  ? "Your rules require a stop loss on every order."
                                  : "Your rules require a stop: it can be moved but not removed.");
        return;
    }
    // A position closes on the other side of the spread, so a stop within it would be hit at once.
    // A buy at 1.1002 with a spread of 0.0002 has its edge at 1.1000 and needs a stop strictly
    // below that; a sell's edge lies above its entry.
    double edge = entry - direction(side) * spread;
    if ((edge - *sl) * direction(side) <= 0)
        reasons.push_back(std::string(side == Side::buy ? "A buy's stop must be below "
                                                        : "A sell's stop must be above ") +
                          format_price(s, edge) + " (outside the spread).");
}

std::optional<std::string> kind_refusal(const SymbolSpec& s, Side side, OrderKind kind,
                                        double price, const Quote& q) {
    // An accepted limit cannot trigger on the quote it was checked against, because a price equal
    // to the market counts as a stop.
    if (kind_for_price(side, price, q) == kind) return std::nullopt;
    std::string ask = format_price(s, q.ask), bid = format_price(s, q.bid);
    if (side == Side::buy)
        return kind == OrderKind::limit ? "A buy limit must be below the ask (" + ask + ")."
                                        : "A buy stop must be at or above the ask (" + ask + ").";
    return kind == OrderKind::limit ? "A sell limit must be above the bid (" + bid + ")."
                                    : "A sell stop must be at or below the bid (" + bid + ").";
}

std::optional<std::string> target_refusal(const SymbolSpec& s, Side side, double ref, double tp,
                                          const char* what) {
    // A target equal to `ref` is refused too. Callers pass the entry for orders and the closing
    // price for open positions.
    if ((tp - ref) * direction(side) > 0) return std::nullopt;
    return std::string(side == Side::buy ? "A buy's target must be above "
                                         : "A sell's target must be below ") +
           what + " (" + format_price(s, ref) + ").";
}

}  // namespace

double risk_at_stop(const SymbolSpec& s, Side side, double entry, double sl, double volume) {
    // A stop on the profit side of the entry risks nothing, hence the floor of 0. A buy at 100
    // with its stop at 98, a unit value of 10 and 0.5 lots risks 2 * 10 * 0.5 = 10.
    return std::max(0.0, (entry - sl) * direction(side)) * unit_value(s) * volume;
}

std::optional<std::string> apply_limits(Limits& limits, const json& cmd) {
    // Edits go to a copy that replaces the caller's limits at the very end, so an error in a late
    // field leaves the earlier ones unapplied as well. Absent keys keep their value.
    Limits next = limits;
    struct Num {
        const char* key;
        double* out;
    };
    for (Num n :
         {Num{"risk", &next.risk}, Num{"lots", &next.lots}, Num{"pos", &next.pos},
          Num{"daily", &next.daily}, Num{"dd", &next.dd}, Num{"news", &next.news},
          Num{"cool", &next.cool}, Num{"streak", &next.streak}, Num{"trades", &next.trades}}) {
        NumberField f = number_field(cmd, n.key);
        if (!f.present) continue;
        // Null stores 0, which the checks read as no limit; for `daily` and `dd` under the pack it
        // means the pack's own figure.
        if (f.is_null) {
            *n.out = 0;
            continue;
        }
        if (f.bad || f.value < 0)
            return std::string("The rule ") + n.key + " must be a number of 0 or more.";
        *n.out = f.value;
    }
    for (auto [key, out] : {std::pair{"sl", &next.sl}, std::pair{"real", &next.real}}) {
        auto it = cmd.find(key);
        if (it == cmd.end()) continue;
        if (it->is_null()) {
            *out = false;
        } else if (it->is_boolean()) {
            *out = it->get<bool>();
        } else {
            return std::string("The rule ") + key + " must be true or false.";
        }
    }
    if (auto it = cmd.find("pack"); it != cmd.end()) {
        if (it->is_null()) {
            next.pack.clear();
        } else if (!it->is_string() || (*it != "" && *it != "ftmo")) {
            return "The prop-firm rules must be \"ftmo\" or empty.";
        } else {
            next.pack = it->get<std::string>();
        }
    }
    if (auto it = cmd.find("windows"); it != cmd.end()) {
        // The list is replaced as a whole, not merged; null, an empty string or an empty array
        // leaves no windows.
        next.windows.clear();
        if (it->is_array()) {
            for (const auto& w : *it) {
                // The shape and type tests come first because the number reads after them rely on
                // a two-element array of integers.
                if (!w.is_array() || w.size() != 2 || !w[0].is_number_integer() ||
                    !w[1].is_number_integer() || w[0].get<long long>() < 0 ||
                    w[0].get<long long>() >= 1440 || w[1].get<long long>() < 0 ||
                    w[1].get<long long>() > 1440)
                    return "Each no-trade window must be a pair of minutes after 00:00 UTC, from 0 "
                           "to 1440.";
                int start = static_cast<int>(w[0].get<long long>());
                // Midnight as an end becomes 0, so [1320, 1440] is stored as 1320 to 0 and the
                // window check treats it as wrapping.
                int end = static_cast<int>(w[1].get<long long>()) % 1440;
                if (start != end) next.windows.emplace_back(start, end);
            }
        } else if (!it->is_null() && !(it->is_string() && it->get<std::string>().empty())) {
            return "The no-trade windows must be a list of [start, end] minute pairs.";
        }
    }
    limits = next;
    return std::nullopt;
}

json limits_json(const Limits& l) {
    json windows = json::array();
    for (auto [s, e] : l.windows)
        windows.push_back({s, e});
    // Uses the keys apply_limits reads, so the result can be sent back as a command. A window that
    // ends at midnight shows 0 as its end.
    return {{"risk", l.risk},     {"lots", l.lots}, {"pos", l.pos},   {"daily", l.daily},
            {"dd", l.dd},         {"news", l.news}, {"cool", l.cool}, {"streak", l.streak},
            {"trades", l.trades}, {"sl", l.sl},     {"real", l.real}, {"pack", l.pack},
            {"windows", windows}};
}

Decision check_order(const GateView& v, const SymbolSpec* spec, const Quote* quote,
                     const OrderRequest& o) {
    Decision d;
    auto& reasons = d.reasons;
    // 1. Well formed: a market this desk knows.
    if (!spec) {
        reasons.push_back(o.symbol + " is not a market on this desk.");
        return d;
    }
    // 2 is the order's own account, checked with its fields. 3 and 4 on paper need only a
    // price: the paper desk is never real money.
    if (v.broker) {
        const BrokerLink& b = *v.broker;
        if (b.untradable.count(o.symbol)) {
            reasons.push_back(o.symbol +
                              " cannot be traded here: the broker gave no volume limits for it.");
            return d;
        }
        const json demo = b.status.is_object() ? b.status.value("demo", json()) : json();
        if (demo == json(false) && !v.limits.real) {
            reasons.push_back(
                "This is a real-money account: turn on real-money trading in your rules first.");
            return d;
        }
        // Compared with true rather than false, so a missing or null flag refuses as well; the
        // same goes for `algo_trading` below.
        if (b.status.value("terminal_up", json()) != json(true)) {
            reasons.push_back("The MT5 terminal is not connected.");
            return d;
        }
        if (b.status.value("algo_trading", json()) != json(true)) {
            reasons.push_back("Algo Trading is off in MT5: turn it on to trade from here.");
            return d;
        }
    }
    if (!quote) {
        reasons.push_back("There is no price for " + o.symbol + " yet: wait for the first quote.");
        return d;
    }
    // A pending order is judged at its own price, so `o.price` must be set whenever `o.kind` is.
    d.entry = o.kind ? *o.price : entry_price(o.side, *quote);
    // 1, with the market's prices: the pending kind fits its price, the target its side.
    if (o.kind)
        if (auto why = kind_refusal(*spec, o.side, *o.kind, *o.price, *quote))
            reasons.push_back(*why);
    if (o.tp)
        if (auto why = target_refusal(*spec, o.side, d.entry, *o.tp, "its entry"))
            reasons.push_back(*why);
    // Stop and risk figures worked out from a misplaced entry would mislead, so the check ends
    // here; past this point reasons accumulate.
    if (!reasons.empty()) return d;
    // 5. Stop all.
    if (v.kill) reasons.push_back("Stop all is on: resume first");
    // 6. Volume.
    std::string why;
    auto volume = normalise_volume(*spec, o.volume, &why);
    if (!volume) reasons.push_back(why);
    // When the volume cannot be normalised the requested one stands in, so the lot and risk checks
    // can still report their own reasons.
    d.volume = volume.value_or(o.volume);
    if (!v.free && v.limits.lots > 0 && d.volume > v.limits.lots + kEps)
        reasons.push_back("Volume " + plain_number(d.volume) + " lots is over your " +
                          plain_number(v.limits.lots) + " lot limit per order.");
    // 7. The stop.
    Limits own = v.limits;
    // Lifts only the duty to have a stop: one that is given must still lie outside the spread.
    if (v.free) own.sl = false;
    stop_rule(own, *spec, o.side, d.entry, quote->ask - quote->bid, nullptr, o.sl, true, reasons);
    account_rules(v, *spec, o.side, d.entry, o.sl, d.volume, true, std::nullopt, reasons);
    return d;
}

Decision check_position_change(const GateView& v, const SymbolSpec& s, const Quote& q,
                               const Position& p, const Change& c) {
    Decision d;
    auto& reasons = d.reasons;
    if (c.price.present) {
        reasons.push_back("A position's entry cannot be moved; close it or change its stop.");
        return d;
    }
    std::optional<double> sl = changed_value(c.sl, p.sl);
    std::optional<double> tp = changed_value(c.tp, p.tp);
    // An open position is measured against its closing price, not its entry. A buy from 100 with
    // the bid at 110 may take a stop at 105 to lock in profit, but one at 110 would be hit at once
    // and is refused.
    double now = exit_price(p.side, q);
    const char* now_name = p.side == Side::buy ? "the bid now" : "the ask now";
    // Judged only when the request carries a stop, so moving the target alone cannot fail on the
    // stop already there.
    if (c.sl.present && sl && (now - *sl) * direction(p.side) <= 0)
        reasons.push_back(std::string(p.side == Side::buy ? "A buy's stop must be below "
                                                          : "A sell's stop must be above ") +
                          now_name + " (" + format_price(s, now) + ").");
    if (c.tp.present && tp)
        if (auto why = target_refusal(s, p.side, now, *tp, now_name)) reasons.push_back(*why);
    if (c.sl.present && !sl && v.limits.sl && !v.free)
        reasons.push_back("Your rules require a stop: it can be moved but not removed.");
    if (c.sl.present && sl) {
        std::optional<double> old_risk;
        // Both risks are measured from the entry, so trailing a stop towards profit never counts
        // as widening.
        if (p.sl) old_risk = risk_at_stop(s, p.side, p.entry, *p.sl, p.volume);
        account_rules(v, s, p.side, p.entry, sl, p.volume, false, old_risk, reasons);
    }
    d.volume = p.volume;
    d.entry = p.entry;
    return d;
}

Decision check_order_change(const GateView& v, const SymbolSpec& s, const Quote& q,
                            const PendingOrder& o, const Change& c) {
    Decision d;
    auto& reasons = d.reasons;
    // Falls back to the current price, so the stop, target and risk are judged at the price the
    // order will have after the change.
    double price = c.price.present && !c.price.is_null ? c.price.value : o.price;
    if (c.price.present && c.price.is_null) {
        reasons.push_back("A pending order needs a price; cancel it instead.");
        return d;
    }
    std::optional<double> sl = changed_value(c.sl, o.sl);
    std::optional<double> tp = changed_value(c.tp, o.tp);
    // A move cannot turn a limit into a stop or the reverse. An untouched price is not tested
    // again.
    if (c.price.present)
        if (auto why = kind_refusal(s, o.side, o.kind, price, q)) reasons.push_back(*why);
    // Tested even when the target is unchanged, because a moved price can pass it.
    if (tp)
        if (auto why = target_refusal(s, o.side, price, *tp, "its price")) reasons.push_back(*why);
    // Passing `c.sl` lets the rule tell a request to remove the stop from an order that had none.
    stop_rule(v.limits, s, o.side, price, q.ask - q.bid, &c.sl, sl, false, reasons);
    std::optional<double> old_risk;
    // Uses the old price with the old stop, so moving the price alone can widen the risk: a buy
    // limit taken from 100 to 102 with its stop at 98 goes from a distance of 2 to 4.
    if (o.sl) old_risk = risk_at_stop(s, o.side, o.price, *o.sl, o.volume);
    account_rules(v, s, o.side, price, sl, o.volume, false, old_risk, reasons);
    d.volume = o.volume;
    d.entry = price;
    return d;
}

}  // namespace tovik::desk
