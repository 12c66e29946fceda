#include "backtest/simulator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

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
    const char* origin = "";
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
    double now = 0;  // seconds of the quote being walked
    // The same in ms, as the account keeps it; made when a quote or a trade reads it.
    mutable std::int64_t now_ms = 0;
    mutable bool ms_stale = true;
    // A unit of the market's last digit, and the account money of a whole price unit per lot.
    double digit_unit = 1 / kDigitScale[std::clamp(set.spec.digits, 0, 15)];
    double money_per_unit = desk::unit_value(set.spec);
    int volume_decimals = desk::step_decimals(set.spec.volume_step);
    const bool fine = set.model == FillModel::m1 || set.model == FillModel::ticks;
    std::optional<double> fixed_spread =
        set.spread_points ? std::optional<double>(*set.spread_points * set.spec.point)
                          : std::nullopt;
    // Counts the changes of the open position, so the step the strategy sees is refreshed only
    // after one.
    std::uint64_t trades_made = 0;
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
    std::size_t next_sub = 0;  // the first one-minute bar not walked yet

    void set_now(double t) {
        now = t;
        ms_stale = true;
    }
    double spread_of(const Bar& b) const {
        if (fixed_spread) return *fixed_spread;
        return (std::isfinite(b.spread) ? b.spread : 0) * set.spec.point;
    }
    desk::Position* position() {
        return account.positions.empty() ? nullptr : &account.positions.front();
    }
    std::int64_t ms() const {
        if (ms_stale) {
            now_ms = static_cast<std::int64_t>(desk::round_half_away(now * 1000));
            ms_stale = false;
        }
        return now_ms;
    }
    // Bars are bids; the ask is the bid plus the spread, at the market's digits.
    double ask_of(double bid, double sp) const {
        return desk::round_price(bid + sp, set.spec.digits);
    }
    desk::Quote at(double bid, double sp) const { return {bid, ask_of(bid, sp), ms()}; }
    // The ask is made only where something reads it: a short's exit or a resting entry's fill.
    bool ask_read() {
        const desk::Position* p = position();
        return p ? p->side == Side::sell : !resting.empty();
    }
    void quote_at(double bid, double sp) {
        quote({bid, ask_read() ? ask_of(bid, sp) : kUnread, ms()});
    }

    void close(std::size_t index, double price, const char* reason) {
        desk::Position& p = account.positions[index];
        // The whole position, booked as the account books a close; the report keeps its own
        // list of trades, so the account's history is not kept.
        double lots = p.volume;
        double pnl = desk::move_pnl(set.spec, p.side, p.entry, price, lots);
        double fee = set.commission * lots;
        account.balance += pnl;
        account.balance -= fee;
        Trade& t = out.trades.emplace_back();
        t.id = p.ticket;
        t.side = p.side;
        t.entry_time = meta.entry_time;
        t.exit_time = now;
        t.entry = p.entry;
        t.exit = price;
        t.lots = lots;
        t.sl = p.sl;
        t.tp = p.tp;
        t.reason = reason;
        t.pnl = pnl - fee;
        t.origin = meta.origin;
        t.why = std::move(meta.why);
        account.positions.erase(account.positions.begin() + static_cast<std::ptrdiff_t>(index));
        ++trades_made;
        changed = true;
    }

    // What the desk does with a quote: its stop or target. The position is valued where its
    // value is read (the bar's close); nothing reads it between.
    void quote(const desk::Quote& q) {
        if (!changed && q.bid == last.bid && q.time_ms == last.time_ms &&
            (q.ask == last.ask || (std::isnan(q.ask) && std::isnan(last.ask))))
            return;
        changed = false;
        if (!resting.empty() && account.positions.empty()) fill_resting(q);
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
        if (account.positions.empty()) return account.balance;
        // One position at a time.
        desk::Position& p = account.positions.front();
        const bool buy = p.side == Side::buy;
        p.price = buy ? bid : ask_of(bid, sp);
        p.pnl = (p.price - p.entry) * (buy ? 1.0 : -1.0) * money_per_unit * p.volume;
        return account.balance + p.pnl;
    }

    // Whether no quote of the bar can stop or take the open position or fill a resting entry
    // (alive at bar `bar`): every level lies clear of the bar's whole range, by a unit of the last
    // digit, so the ask's rounding cannot reach it either.
    [[gnu::always_inline]] bool quiet(const Bar& b, double sp, std::size_t bar) {
        // One test for all five: a sum is finite only when each part is (one that overflows just
        // takes the walked path).
        if (!std::isfinite(b.open + b.high + b.low + b.close + sp)) return false;
        const double lo = std::min(std::min(b.open, b.high), std::min(b.low, b.close));
        const double hi = std::max(std::max(b.open, b.high), std::max(b.low, b.close));
        const double unit = digit_unit;
        if (!account.positions.empty()) {
            if (band_for != trades_made) make_band();
            // The closing side (the ask for a sell) must stay a unit clear of the level below
            // (a buy's stop, a sell's target) and of the one above.
            double off = band_sell ? sp : 0;
            if (lo + off - unit <= band_lower || hi + off + unit >= band_upper) return false;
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

    // The open position's levels below and above its closing price (none: beyond every price).
    std::uint64_t band_for = ~std::uint64_t{0};
    bool band_sell = false;
    double band_lower = 0, band_upper = 0;
    void make_band() {
        const desk::Position& p = account.positions.front();
        constexpr double kInf = std::numeric_limits<double>::infinity();
        band_sell = p.side == Side::sell;
        const auto& lower = band_sell ? p.tp : p.sl;
        const auto& upper = band_sell ? p.sl : p.tp;
        band_lower = lower ? *lower : -kInf;
        band_upper = upper ? *upper : kInf;
        band_for = trades_made;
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
                quote({l.bid, side == Side::buy ? ask_of(level, sp) : level, ms()});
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
        lots = desk::floor_to_step(set.spec, lots, volume_decimals);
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
                    const char* origin) {
        int dir = desk::direction(side);
        std::optional<double> sl, tp;
        if (stop) sl = desk::round_price(entry - dir * *stop, set.spec.digits);
        if (target) tp = desk::round_price(entry + dir * *target, set.spec.digits);
        double lots = lots_for(stop ? std::fabs(entry - *sl) : 0);
        std::int64_t ticket = account.next_ticket++;
        desk::open_position(account, ticket, set.spec, side, lots, entry, sl, tp, ms(), "bot", "");
        meta = {origin, why, now};
        ++trades_made;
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
        ++trades_made;
        changed = true;
    }

    // The usual bar, with nothing resting or given before it and no level within its range: its
    // close's equity without the walk. False when the bar needs run_bar.
    [[gnu::always_inline]] bool quick_bar(const Bar& b, double* equity) {
        if (fine || !resting.empty()) return false;
        const double sp = spread_of(b);
        // With nothing resting, quiet() reads no bar number.
        if (!quiet(b, sp, 0)) return false;
        set_now(b.time);
        *equity = value_at(b.close, sp);
        return true;
    }

    // Bar `i` from its open, where the orders given at the bar before fill, to its close; the
    // equity there.
    [[gnu::always_inline]] double run_bar(const std::vector<Bar>& bars, const std::vector<Bar>* sub,
                                          std::size_t i, std::vector<strategy::Action>& pending,
                                          std::vector<strategy::OrderRequest>& pending_orders,
                                          const std::vector<std::optional<std::string>>& cancels,
                                          const std::string& why) {
        const Bar& b = bars[i];
        double sp = spread_of(b);
        set_now(b.time);
        if (!resting.empty()) begin_bar(i, cancels);
        // A bar on which nothing can fill, stop or take is only valued at its close.
        if (fine || !pending.empty() || !pending_orders.empty() || !quiet(b, sp, i))
            busy_bar(bars, sub, i, sp, pending, pending_orders, why);
        return value_at(b.close, sp);
    }

    // Bar `i` walked through its quotes.
    [[gnu::noinline]] void busy_bar(const std::vector<Bar>& bars, const std::vector<Bar>* sub,
                                    std::size_t i, double sp,
                                    std::vector<strategy::Action>& pending,
                                    std::vector<strategy::OrderRequest>& pending_orders,
                                    const std::string& why) {
        const Bar& b = bars[i];
        {
            desk::Quote open = at(b.open, sp);
            quote(open);
            for (const auto& a : pending)
                act(a, open, why);
            pending.clear();
            place(pending_orders, i, why);
            pending_orders.clear();
            quote(open);
            if (set.model == FillModel::ohlc) {
                // What the open gave may leave the rest of the bar clear of every level (an entry
                // with its stop and target outside the range): then the path meets nothing.
                if (resting.empty() && quiet(b, sp, i)) return;
                walk_bar(b, sp, true);
            } else if (fine) {
                double end = b.time + set.tf_seconds;
                while (sub && next_sub < sub->size() && (*sub)[next_sub].time < b.time)
                    ++next_sub;
                bool any = false;
                while (sub && next_sub < sub->size() && (*sub)[next_sub].time < end) {
                    const Bar& m = (*sub)[next_sub++];
                    any = true;
                    set_now(m.time);
                    double msp = spread_of(m);
                    if (set.model == FillModel::m1)
                        walk_bar(m, msp, false);
                    else
                        ticks_of(m, msp);
                }
                if (!any) {
                    ++out.fallback_bars;
                    set_now(b.time);
                    if (set.model == FillModel::m1)
                        walk_bar(b, sp, true);
                    else
                        ticks_of(b, sp);
                }
                set_now(b.time);
            }
            quote_at(b.close, sp);
        }
    }

    // The same state with an outcome of its own, to walk bars ahead on.
    Sim fork() {
        Outcome kept = std::move(out);
        out = Outcome{};
        Sim f = *this;
        out = std::move(kept);
        return f;
    }
};

// The bars after the current one as the backtester will walk them while the strategy gives
// nothing: a copy of the test walks them, fills, stops and targets included.
struct SimAhead final : strategy::Ahead {
    Sim& sim;
    const std::vector<Bar>& bars;
    const std::vector<Bar>* sub;
    std::size_t index = 0;

    SimAhead(Sim& s, const std::vector<Bar>& b, const std::vector<Bar>* m)
        : sim(s), bars(b), sub(m) {}

    std::size_t steps(std::size_t most, std::vector<strategy::BarStep>* out,
                      std::vector<std::vector<strategy::OrderView>>* views) const override {
        out->clear();
        walker.reset();
        if (most == 0 || index + 1 >= bars.size()) return 0;
        walker.emplace(sim.fork());
        walker_from = index;
        next = index + 1;
        step_trades = ~std::uint64_t{0};
        return walk(most, out, views);
    }

    std::size_t more(std::size_t most, std::vector<strategy::BarStep>* out,
                     std::vector<std::vector<strategy::OrderView>>* views) const override {
        if (!walker || walker_from != index || most == 0 || next >= bars.size()) return 0;
        return walk(most, out, views);
    }

    // The copy of the test that walks ahead of bar `walker_from`, the next bar it walks, and the
    // step it made last (made again only after the position changed, as in the main loop).
    mutable std::optional<Sim> walker;
    mutable std::size_t walker_from = 0, next = 0;
    mutable strategy::BarStep step;
    mutable std::uint64_t step_trades = 0;

    std::size_t walk(std::size_t most, std::vector<strategy::BarStep>* out,
                     std::vector<std::vector<strategy::OrderView>>* views) const {
        Sim& ahead = *walker;
        std::vector<strategy::Action> no_actions;
        std::vector<strategy::OrderRequest> no_orders;
        const std::vector<std::optional<std::string>> no_cancels;
        const std::string no_why;
        const std::size_t first = out->size();
        const std::size_t end = std::min(bars.size(), next + most);
        const std::size_t total = first + (end - next);
        const auto* lists = views->data();
        out->reserve(total);
        if (views->size() < total) views->resize(total);
        for (std::size_t k = first; next < end; ++next, ++k) {
            double equity =
                ahead.run_bar(bars, sub, next, no_actions, no_orders, no_cancels, no_why);
            if (step_trades != ahead.trades_made) {
                step = ahead.step_at(bars, next, equity);
                step_trades = ahead.trades_made;
            } else {
                step.index = next;
                step.equity = equity;
            }
            auto& v = (*views)[k];
            if (ahead.resting.empty())
                v.clear();
            else
                v = *ahead.order_views(next);
            out->push_back(step);
        }
        for (std::size_t k = views->data() == lists ? first : 0; k < out->size(); ++k)
            (*out)[k].orders = (*views)[k].empty() ? nullptr : &(*views)[k];
        return out->size() - first;
    }

    std::size_t after() const override {
        return index + 1 < bars.size() ? bars.size() - index - 1 : 0;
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
    // Room for a trade every 16 bars at once: growing the list copies every trade into fresh
    // memory, and only the part written is ever touched.
    out.trades.reserve(bars.size() / 16 + 16);
    out.equity.start(bars.size(), set.balance, kMostEquityPoints);
    std::vector<strategy::Action> pending;
    std::vector<strategy::OrderRequest> pending_orders;
    std::vector<std::optional<std::string>> pending_cancels;
    std::string pending_why;
    strategy::BarOutcome step_out;
    SimAhead ahead(sim, bars, sub);
    // The step is made again only after the position changed; between, a bar moves its index,
    // equity and orders.
    strategy::BarStep step;
    std::uint64_t step_trades = ~std::uint64_t{0};
    // Whether something waits from the bar before: then the bar takes the whole path.
    bool waiting = false;
    // Counted once: the strategy's call could change the bars as far as the compiler knows, so
    // bars.size() would be worked out again on every bar.
    const std::size_t count = bars.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Bar& b = bars[i];
        double eq;
        if (waiting || !sim.quick_bar(b, &eq))
            eq = sim.run_bar(bars, sub, i, pending, pending_orders, pending_cancels, pending_why);
        out.equity.add(b.time, eq);

        if (step_trades != sim.trades_made) {
            step = sim.step_at(bars, i, eq);
            step.ahead = &ahead;
            step_trades = sim.trades_made;
        } else {
            step.index = i;
            step.equity = eq;
        }
        step.orders = sim.resting.empty() ? nullptr : sim.order_views(i);
        ahead.index = i;
        if (!rt.on_bar(rt.self, step, &step_out, &out.error)) {
            out.ok = false;
            return std::move(sim.out);
        }
        // What the strategy gave becomes pending; most bars give nothing and touch nothing.
        const bool gave = !step_out.actions.empty() || !step_out.orders.empty() ||
                          !step_out.cancels.empty() || !step_out.explains.empty();
        if (!gave && !waiting) continue;
        auto take = [](auto& pend, auto& given) {
            if (!given.empty()) {
                pend.swap(given);
                given.clear();
            } else if (!pend.empty()) {
                pend.clear();
            }
        };
        take(pending, step_out.actions);
        take(pending_orders, step_out.orders);
        take(pending_cancels, step_out.cancels);
        pending_why.clear();
        waiting = gave;
        if (step_out.explains.empty()) continue;
        for (auto& text : step_out.explains) {
            if (!pending_why.empty()) pending_why += "; ";
            pending_why += text;
            if (out.annotations.size() < kMostAnnotations)
                out.annotations.emplace_back(b.time, text);
            else
                ++out.annotations_dropped;
        }
        step_out.explains.clear();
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
