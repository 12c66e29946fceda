#include "backtest/simulator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "desk/execution.hpp"

namespace tovik::backtest {

namespace {

using desk::Side;

constexpr std::size_t kMostAnnotations = 5000;
constexpr double kFixedLots = 0.1;
// The ask of a quote nothing will read (a long position's path, flat without resting orders).
constexpr double kUnread = std::numeric_limits<double>::quiet_NaN();
constexpr double kDigitScale[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

struct TradeMeta {
    std::string origin;
    std::string why;
    double entry_time = 0;
};

struct Sim {
    const Settings& set;
    strategy::Runtime& rt;
    desk::Account account;
    Outcome out;
    // Of the open position (one at a time).
    TradeMeta meta{};
    double now = 0;           // seconds of the quote being walked
    std::int64_t now_ms = 0;  // the same in ms, as the account keeps it
    // The strategy's resting stop and limit entries: the order, the last bar it lives on (0:
    // until cancelled) and the explanations of the bar that gave it.
    struct Resting {
        strategy::OrderRequest order;
        std::size_t last_bar = 0;
        std::string why;
    };
    std::vector<Resting> resting{};
    std::vector<strategy::OrderView> views{};
    // A quote repeated with nothing changed since it last ran does nothing, so it is skipped.
    bool changed = true;
    desk::Quote last{kUnread, kUnread, -1};
    // A short position's stop and target as bids, for the spread they were made with.
    double level_sp = kUnread;
    std::int64_t level_ticket = 0;
    double level_bid[2] = {0, 0};

    void set_now(double t) {
        now = t;
        now_ms = static_cast<std::int64_t>(desk::round_half_away(t * 1000));
    }
    double spread_of(const Bar& b) const {
        return set.spread_points.value_or(std::isfinite(b.spread) ? b.spread : 0) * set.spec.point;
    }
    desk::Position* position() {
        return account.positions.empty() ? nullptr : &account.positions.front();
    }
    std::int64_t ms() const { return now_ms; }
    // Bars are bids; the ask is the bid plus the spread, at the market's digits.
    double ask_of(double bid, double sp) const {
        return desk::round_price(bid + sp, set.spec.digits);
    }
    desk::Quote at(double bid, double sp) const { return {bid, ask_of(bid, sp), now_ms}; }
    // The ask is made only where something reads it: a short's exit or a resting entry's fill.
    bool ask_read() {
        const desk::Position* p = position();
        return p ? p->side == Side::sell : !resting.empty();
    }
    void quote_at(double bid, double sp) {
        quote({bid, ask_read() ? ask_of(bid, sp) : kUnread, now_ms});
    }

    void close(std::size_t index, double price, const std::string& reason) {
        desk::Position& p = account.positions[index];
        double lots = p.volume;
        std::int64_t ticket = p.ticket;
        std::optional<double> sl = p.sl, tp = p.tp;
        desk::ClosedTrade c =
            desk::close_volume(account, index, set.spec, lots, price, ms(), reason);
        double fee = set.commission * lots;
        account.balance -= fee;
        account.history.clear();  // the report keeps its own list
        Trade t;
        t.id = ticket;
        t.side = c.side;
        const TradeMeta& m = meta;
        t.entry_time = m.entry_time;
        t.exit_time = now;
        t.entry = c.entry;
        t.exit = c.exit;
        t.lots = lots;
        t.sl = sl;
        t.tp = tp;
        t.reason = reason;
        t.pnl = c.pnl - fee;
        t.origin = std::move(meta.origin);
        t.why = std::move(meta.why);
        out.trades.push_back(std::move(t));
        changed = true;
    }

    // What the desk does with a quote: its stop or target. The position is valued where its
    // value is read (the bar's close); nothing reads it between.
    void quote(const desk::Quote& q) {
        if (!changed && q.bid == last.bid && q.time_ms == last.time_ms &&
            (q.ask == last.ask || (std::isnan(q.ask) && std::isnan(last.ask))))
            return;
        changed = false;
        fill_resting(q);
        for (std::size_t i = 0; i < account.positions.size();) {
            desk::Position& p = account.positions[i];
            desk::ExitHit hit = desk::exit_hit(p, q);
            if (hit == desk::ExitHit::none) {
                ++i;
                continue;
            }
            close(i, desk::exit_price(p.side, q), hit == desk::ExitHit::stop ? "stop" : "target");
        }
        last = q;
    }

    // The positions at the bar's close quote, and the equity they give.
    double value_at(double bid, double sp) {
        for (desk::Position& p : account.positions) {
            p.price = p.side == Side::buy ? bid : ask_of(bid, sp);
            p.pnl = desk::move_pnl(set.spec, p.side, p.entry, p.price, p.volume);
        }
        return desk::equity(account);
    }

    // Whether no quote of the bar can stop or take the open position or fill a resting entry
    // (alive at bar `bar`): every level lies clear of the bar's whole range, by a unit of the last
    // digit, so the ask's rounding cannot reach it either.
    bool quiet(const Bar& b, double sp, std::size_t bar) const {
        if (!std::isfinite(b.open) || !std::isfinite(b.high) || !std::isfinite(b.low) ||
            !std::isfinite(b.close) || !std::isfinite(sp))
            return false;
        double lo = std::min({b.open, b.high, b.low, b.close});
        double hi = std::max({b.open, b.high, b.low, b.close});
        double unit = 1 / kDigitScale[std::clamp(set.spec.digits, 0, 15)];
        if (!account.positions.empty()) {
            const desk::Position& p = account.positions.front();
            bool buy = p.side == Side::buy;
            double from = buy ? lo : lo + sp, to = buy ? hi : hi + sp;  // the closing side
            double stop_side = buy ? from - unit : to + unit;
            double take_side = buy ? to + unit : from - unit;
            if (p.sl && (buy ? stop_side <= *p.sl : stop_side >= *p.sl)) return false;
            if (p.tp && (buy ? take_side >= *p.tp : take_side <= *p.tp)) return false;
            return true;  // entries fill only while flat
        }
        for (const Resting& r : resting) {
            if (r.last_bar && bar > r.last_bar) continue;
            const auto& o = r.order;
            double from = o.sell ? lo : lo + sp, to = o.sell ? hi : hi + sp;  // the filling side
            bool reach_up = o.sell == o.limit;  // a buy stop, a sell limit
            if (reach_up ? to + unit >= o.price : from - unit <= o.price) return false;
        }
        return true;
    }

    // What the strategy sees at the close of bar `i` (its orders aside).
    strategy::BarStep step_at(const std::vector<Bar>& bars, std::size_t i, double equity) const {
        strategy::BarStep step;
        step.bars = bars.data();
        step.index = i;
        step.point = set.spec.point;
        step.pip = set.spec.pip;
        step.open_trades = static_cast<int>(account.positions.size());
        step.equity = equity;
        step.balance = account.balance;
        if (!account.positions.empty()) {
            const desk::Position& p = account.positions.front();
            step.position = desk::direction(p.side);
            step.entry = p.entry;
            step.lots = p.volume;
            step.sl = p.sl;
            step.tp = p.tp;
            step.entry_time = meta.entry_time;
        }
        return step;
    }

    // The stop and target of the position as bids at this spread.
    const double* level_bids(const desk::Position& p, double sp) {
        if (level_ticket != p.ticket || level_sp != sp) {
            level_ticket = p.ticket;
            level_sp = sp;
            for (int k = 0; k < 2; ++k) {
                const auto& level = k == 0 ? p.sl : p.tp;
                if (level)
                    level_bid[k] = p.side == Side::buy
                                       ? *level
                                       : desk::round_price(*level - sp, set.spec.digits);
            }
        }
        return level_bid;
    }

    // The price path from `from` to `to` (bids) as quotes, with a quote exactly at each stop or
    // target it passes, so a level inside a move fills at the level.
    void walk(double from, double to, double sp) {
        if (!position() && !resting.empty()) {
            // The nearest resting entry the move reaches fills exactly at its price, and the
            // move goes on from there with the new position.
            const Resting* best = nullptr;
            double best_bid = 0;
            for (const Resting& r : resting) {
                double bid = r.order.sell ? r.order.price
                                          : desk::round_price(r.order.price - sp, set.spec.digits);
                bool inside = from < to ? (bid > from && bid <= to) : (bid < from && bid >= to);
                if (inside && (!best || std::fabs(bid - from) < std::fabs(best_bid - from))) {
                    best = &r;
                    best_bid = bid;
                }
            }
            if (best) {
                double ask = best->order.sell ? at(best_bid, sp).ask : best->order.price;
                quote({best_bid, ask, ms()});
                if (position()) {
                    walk(best_bid, to, sp);
                    return;
                }
            }
        }
        desk::Position* p = position();
        if (p && (p->sl || p->tp)) {
            const double* bids = level_bids(*p, sp);
            struct Level {
                double bid;
                const std::optional<double>* level;
            };
            Level crossed[2];
            int count = 0;
            for (int k = 0; k < 2; ++k) {
                const auto& level = k == 0 ? p->sl : p->tp;
                if (!level) continue;
                double bid = bids[k];
                bool inside = from < to ? (bid > from && bid <= to) : (bid < from && bid >= to);
                if (inside) crossed[count++] = {bid, &level};
            }
            if (count == 2 && std::fabs(crossed[1].bid - from) < std::fabs(crossed[0].bid - from))
                std::swap(crossed[0], crossed[1]);
            Side side = p->side;
            for (int k = 0; k < count; ++k) {
                const Level& l = crossed[k];
                if (!position()) break;
                double level = **l.level;
                quote({l.bid, side == Side::buy ? ask_of(level, sp) : level, now_ms});
            }
        }
        quote_at(to, sp);
    }

    // The open (a gap: a level passed by it fills at the open), then the extreme against the
    // position (flat: the nearer one), the other extreme and the close as one continuous path.
    void walk_bar(const Bar& b, double sp, bool open_done) {
        if (!open_done) quote_at(b.open, sp);
        bool low_first;
        if (desk::Position* p = position())
            low_first = p->side == Side::buy;
        else
            low_first = (b.open - b.low) <= (b.high - b.open);
        double last = b.open;
        for (double px : {low_first ? b.low : b.high, low_first ? b.high : b.low, b.close}) {
            if (px != last) walk(last, px, sp);
            last = px;
        }
    }

    // A tick path from a one-minute bar: its legs cut into steps, the number of ticks following
    // its tick volume (4 to 60); stops and targets close at the tick that reaches them.
    void ticks_of(const Bar& b, double sp) {
        bool low_first = (b.open - b.low) <= (b.high - b.open);
        double pts[4] = {b.open, low_first ? b.low : b.high, low_first ? b.high : b.low, b.close};
        double legs[3], total = 0;
        for (int k = 0; k < 3; ++k)
            total += legs[k] = std::fabs(pts[k + 1] - pts[k]);
        int n = static_cast<int>(
            std::clamp(std::isfinite(b.tick_volume) ? b.tick_volume : 4.0, 4.0, 60.0));
        double t0 = now;
        int made = 0;
        quote_at(pts[0], sp);
        for (int k = 0; k < 3; ++k) {
            int steps = total > 0
                            ? std::max(1, static_cast<int>(std::lround((n - 1) * legs[k] / total)))
                            : 1;
            for (int s = 1; s <= steps; ++s) {
                double px =
                    desk::round_price(pts[k] + (pts[k + 1] - pts[k]) * s / steps, set.spec.digits);
                set_now(t0 + std::min(59.0, 60.0 * (++made) / (n + 1)));
                quote_at(px, sp);
            }
        }
        set_now(t0);
    }

    double lots_for(double stop) {
        auto risk = set.risk_pct ? set.risk_pct : rt.info.risk_pct;
        double unit = desk::unit_value(set.spec);
        double lots = kFixedLots;
        if (risk && *risk > 0 && stop > 0 && unit > 0)
            lots = desk::equity(account) * *risk / 100 / (stop * unit);
        lots = desk::floor_to_step(set.spec, lots);
        if (lots < set.spec.volume_min) {
            lots = set.spec.volume_min;
            ++out.min_lot_orders;
        }
        return std::min(lots, set.spec.volume_max);
    }

    // A resting entry that the quote reaches fills at the quote's price (a gap fills past it),
    // one at a time and only while no position is open.
    void fill_resting(const desk::Quote& q) {
        if (resting.empty() || position()) return;
        for (std::size_t k = 0; k < resting.size(); ++k) {
            const strategy::OrderRequest& o = resting[k].order;
            Side side = o.sell ? Side::sell : Side::buy;
            double px = desk::entry_price(side, q);
            bool hit = o.limit ? (o.sell ? px >= o.price : px <= o.price)
                               : (o.sell ? px <= o.price : px >= o.price);
            if (!hit) continue;
            Resting r = std::move(resting[k]);
            resting.erase(resting.begin() + static_cast<std::ptrdiff_t>(k));
            changed = true;
            open_entry(side, px, r.order.stop, r.order.target, r.why,
                       r.order.limit ? "limit order" : "stop order");
            return;
        }
    }

    void open_entry(Side side, double entry, const std::optional<double>& stop,
                    const std::optional<double>& target, const std::string& why,
                    const std::string& origin) {
        int dir = desk::direction(side);
        std::optional<double> sl, tp;
        if (stop) sl = desk::round_price(entry - dir * *stop, set.spec.digits);
        if (target) tp = desk::round_price(entry + dir * *target, set.spec.digits);
        double lots = lots_for(stop ? std::fabs(entry - *sl) : 0);
        std::int64_t ticket = account.next_ticket++;
        desk::open_position(account, ticket, set.spec, side, lots, entry, sl, tp, ms(), "bot", "");
        meta = {origin, why, now};
        changed = true;
    }

    // Before bar `bar` opens: the cancels the strategy gave, then the entries past their life.
    void begin_bar(std::size_t bar, const std::vector<std::optional<std::string>>& cancels) {
        if (resting.empty()) return;
        for (const auto& tag : cancels)
            std::erase_if(resting, [&](const Resting& r) { return !tag || r.order.tag == *tag; });
        std::erase_if(resting, [&](const Resting& r) { return r.last_bar && bar > r.last_bar; });
        changed = true;
    }

    void place(const std::vector<strategy::OrderRequest>& orders, std::size_t bar,
               const std::string& why) {
        auto usable = [](const std::optional<double>& d) {
            return !d || (std::isfinite(*d) && *d > 0);
        };
        for (const auto& o : orders) {
            if (set.side != 0 && set.side != (o.sell ? -1 : 1)) {
                ++out.ignored_orders;
                continue;
            }
            if (!usable(o.stop) || !usable(o.target) || !std::isfinite(o.price) || o.price <= 0) {
                ++out.skipped_orders;
                continue;
            }
            Resting r{o, o.expiry_bars > 0 ? bar + static_cast<std::size_t>(o.expiry_bars) - 1 : 0,
                      why};
            r.order.price = desk::round_price(o.price, set.spec.digits);
            resting.push_back(std::move(r));
            changed = true;
        }
    }

    const std::vector<strategy::OrderView>* order_views(std::size_t bar) {
        views.clear();
        for (const Resting& r : resting)
            views.push_back({r.order.sell, r.order.limit, r.order.price, r.order.tag,
                             r.last_bar ? static_cast<int>(r.last_bar - bar) : 0});
        return &views;
    }

    void act(const strategy::Action& a, const desk::Quote& q, const std::string& why) {
        desk::Position* p = position();
        if (a.kind == strategy::ActionKind::exit) {
            if (p) close(0, desk::exit_price(p->side, q), "exit");
            return;
        }
        Side side = a.kind == strategy::ActionKind::buy ? Side::buy : Side::sell;
        int dir = desk::direction(side);
        if (p && p->side == side) return;  // one position at a time
        bool allowed = set.side == 0 || set.side == dir;
        if (p) close(0, desk::exit_price(p->side, q), allowed ? "reverse" : "exit");
        if (!allowed) {
            ++out.ignored_orders;
            return;
        }
        auto usable = [](const std::optional<double>& d) {
            return !d || (std::isfinite(*d) && *d > 0);
        };
        if (!usable(a.stop) || !usable(a.target)) {
            ++out.skipped_orders;
            return;
        }
        double entry = desk::entry_price(side, q);
        std::optional<double> sl, tp;
        if (a.stop) sl = desk::round_price(entry - dir * *a.stop, set.spec.digits);
        if (a.target) tp = desk::round_price(entry + dir * *a.target, set.spec.digits);
        double lots = lots_for(a.stop ? std::fabs(entry - *sl) : 0);
        std::int64_t ticket = account.next_ticket++;
        desk::open_position(account, ticket, set.spec, side, lots, entry, sl, tp, ms(), "bot", "");
        meta = {"market at the next bar's open", why, now};
        changed = true;
    }
};

// The bars after the current one while the strategy gives nothing: the account stays as it is
// through every bar on which nothing can fill, stop or take.
struct SimAhead final : strategy::Ahead {
    const Sim& sim;
    const std::vector<Bar>& bars;
    const std::vector<Bar>* sub;
    std::size_t index = 0;

    SimAhead(const Sim& s, const std::vector<Bar>& b, const std::vector<Bar>* m)
        : sim(s), bars(b), sub(m) {}

    bool quiet_bar(std::size_t m) const {
        const Bar& b = bars[m];
        if (!sim.quiet(b, sim.spread_of(b), m)) return false;
        if (sim.set.model != FillModel::m1 && sim.set.model != FillModel::ticks) return true;
        if (!sub) return true;
        auto it = std::lower_bound(sub->begin(), sub->end(), b.time,
                                   [](const Bar& x, double t) { return x.time < t; });
        for (; it != sub->end() && it->time < b.time + sim.set.tf_seconds; ++it)
            if (!sim.quiet(*it, sim.spread_of(*it), m)) return false;
        return true;
    }

    std::size_t steps(std::size_t most, std::vector<strategy::BarStep>* out,
                      std::vector<std::vector<strategy::OrderView>>* views) const override {
        out->clear();
        const desk::Position* p =
            sim.account.positions.empty() ? nullptr : &sim.account.positions.front();
        for (std::size_t m = index + 1; m < bars.size() && out->size() < most; ++m) {
            if (!quiet_bar(m)) break;
            const Bar& b = bars[m];
            double equity = sim.account.balance;
            if (p) {
                double px = p->side == Side::buy ? b.close : sim.ask_of(b.close, sim.spread_of(b));
                equity += desk::move_pnl(sim.set.spec, p->side, p->entry, px, p->volume);
            }
            strategy::BarStep s = sim.step_at(bars, m, equity);
            if (views->size() <= out->size()) views->resize(out->size() + 1);
            auto& v = (*views)[out->size()];
            v.clear();
            for (const auto& r : sim.resting)
                if (!r.last_bar || m <= r.last_bar)
                    v.push_back({r.order.sell, r.order.limit, r.order.price, r.order.tag,
                                 r.last_bar ? static_cast<int>(r.last_bar - m) : 0});
            out->push_back(s);
        }
        for (std::size_t k = 0; k < out->size(); ++k)
            (*out)[k].orders = (*views)[k].empty() ? nullptr : &(*views)[k];
        return out->size();
    }
};

}  // namespace

void EquityCurve::start(std::size_t closes, double initial, std::size_t most) {
    *this = EquityCurve{};
    total_ = closes;
    peak_ = initial;
    if (closes > most && most >= 2) step_ = (closes - 1 + most - 2) / (most - 1);
    shown_.reserve(std::min(closes, most));
}

void EquityCurve::take(double time, double equity) {
    peak_ = std::max(peak_, equity);
    max_drawdown_ = std::max(max_drawdown_, peak_ - equity);
    if (peak_ > 0) max_drawdown_pct_ = std::max(max_drawdown_pct_, (peak_ - equity) / peak_ * 100);
    std::size_t i = seen_++;
    if (i + 1 >= total_ || i % step_ == 0) shown_.emplace_back(time, equity);
}

void EquityCurve::add(double time, double equity) {
    if (held_) take(newest_.first, newest_.second);
    newest_ = {time, equity};
    held_ = true;
}

void EquityCurve::finish(double final_balance) {
    if (!held_) return;
    take(newest_.first, final_balance);
    held_ = false;
}

std::optional<FillModel> parse_model(const std::string& w) {
    if (w == "open") return FillModel::open;
    if (w == "ohlc") return FillModel::ohlc;
    if (w == "m1") return FillModel::m1;
    if (w == "ticks") return FillModel::ticks;
    return std::nullopt;
}

const char* model_name(FillModel m) {
    switch (m) {
        case FillModel::open:
            return "open";
        case FillModel::ohlc:
            return "ohlc";
        case FillModel::m1:
            return "m1";
        case FillModel::ticks:
            return "ticks";
    }
    return "ohlc";
}

Outcome simulate(const std::vector<Bar>& bars, const std::vector<Bar>* sub, const Settings& set,
                 strategy::Runtime& rt) {
    Sim sim{set, rt, desk::new_account(set.balance, 0), {}, {}, 0};
    Outcome& out = sim.out;
    out.initial = set.balance;
    out.bars = bars.size();
    out.equity.start(bars.size(), set.balance, kMostEquityPoints);
    std::vector<strategy::Action> pending;
    std::vector<strategy::OrderRequest> pending_orders;
    std::vector<std::optional<std::string>> pending_cancels;
    std::string pending_why;
    strategy::BarOutcome step_out;
    SimAhead ahead(sim, bars, sub);
    std::size_t next_sub = 0;
    const bool fine = set.model == FillModel::m1 || set.model == FillModel::ticks;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const Bar& b = bars[i];
        double sp = sim.spread_of(b);
        sim.set_now(b.time);
        sim.begin_bar(i, pending_cancels);
        // A bar on which nothing can fill, stop or take is only valued at its close.
        if (fine || !pending.empty() || !pending_orders.empty() || !sim.quiet(b, sp, i)) {
            desk::Quote open = sim.at(b.open, sp);
            sim.quote(open);
            for (const auto& a : pending)
                sim.act(a, open, pending_why);
            pending.clear();
            sim.place(pending_orders, i, pending_why);
            pending_orders.clear();
            sim.quote(open);
            if (set.model == FillModel::ohlc) {
                sim.walk_bar(b, sp, true);
            } else if (fine) {
                double end = b.time + set.tf_seconds;
                while (sub && next_sub < sub->size() && (*sub)[next_sub].time < b.time)
                    ++next_sub;
                bool any = false;
                while (sub && next_sub < sub->size() && (*sub)[next_sub].time < end) {
                    const Bar& m = (*sub)[next_sub++];
                    any = true;
                    sim.set_now(m.time);
                    double msp = sim.spread_of(m);
                    if (set.model == FillModel::m1)
                        sim.walk_bar(m, msp, false);
                    else
                        sim.ticks_of(m, msp);
                }
                if (!any) {
                    ++out.fallback_bars;
                    sim.set_now(b.time);
                    if (set.model == FillModel::m1)
                        sim.walk_bar(b, sp, true);
                    else
                        sim.ticks_of(b, sp);
                }
                sim.set_now(b.time);
            }
            sim.quote_at(b.close, sp);
        }
        double eq = sim.value_at(b.close, sp);
        out.equity.add(b.time, eq);

        strategy::BarStep step = sim.step_at(bars, i, eq);
        step.orders = sim.resting.empty() ? nullptr : sim.order_views(i);
        ahead.index = i;
        step.ahead = &ahead;
        step_out.clear();
        if (!rt.on_bar(rt.self, step, &step_out, &out.error)) {
            out.ok = false;
            return std::move(sim.out);
        }
        pending.swap(step_out.actions);
        pending_orders.swap(step_out.orders);
        pending_cancels.swap(step_out.cancels);
        pending_why.clear();
        for (auto& text : step_out.explains) {
            if (!pending_why.empty()) pending_why += "; ";
            pending_why += text;
            if (out.annotations.size() < kMostAnnotations)
                out.annotations.emplace_back(b.time, text);
            else
                ++out.annotations_dropped;
        }
    }
    if (!bars.empty() && sim.position()) {
        const Bar& b = bars.back();
        double sp = sim.spread_of(b);
        sim.set_now(b.time);
        desk::Quote q = sim.at(b.close, sp);
        sim.close(0, desk::exit_price(sim.position()->side, q), "end");
    }
    out.final_balance = sim.account.balance;
    out.equity.finish(out.final_balance);
    return std::move(sim.out);
}

}  // namespace tovik::backtest
