/*
 * Runs strategy scripts on live quotes, each with its own bars, runtime and grant. A start checks
 * the command, builds the runtime, hands over the calendar and runs the code over past bars with
 * its orders dropped; only then does the rig join the desk. Each quote of its market first tries
 * the resting entries, then goes into the bar being built, and the first quote of a new period
 * closes that bar and runs the code. Orders go through place_order and may be rejected or become
 * proposals. A fault pauses the rig until its code is started again.
 */
#include "desk/rigs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>

#include "core/json_bounded.hpp"
#include "desk/execution.hpp"
#include "js/js_runtime.hpp"
#include "py/py_runtime.hpp"
#include "tvk/interpreter.hpp"
#include "tvk/program.hpp"

namespace tovik::desk {

namespace {

using Clock = std::chrono::steady_clock;

// On reaching this length feed drops the oldest 1000 bars in one go, so the rest is not shifted on
// every new bar.
constexpr std::size_t kMostBars = 5000;
constexpr std::size_t kExplainsKept = 20;
constexpr std::size_t kSkippedKept = 10;
constexpr double kFixedLots = 0.1;  // a trade without a stop or a risk, as in a backtest

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string too_long(double seconds) {
    return "the strategy ran too long (" + plain_number(seconds) + " s on one bar)";
}

// Comparing doubles exactly works here, because whole numbers of this size have an exact form: 60
// matches and 60.5 matches nothing.
bool valid_timeframe(double tf) {
    for (double t : {60.0, 300.0, 900.0, 1800.0, 3600.0, 14400.0, 86400.0})
        if (tf == t) return true;
    return false;
}

// The cast matters: where char is signed, a byte above 127 is negative, and isalnum is undefined
// for that.
bool valid_rig_id(const std::string& id) {
    if (id.empty() || id.size() > 80) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

// As the host tells the languages apart.
std::string language_of(const std::string& script) {
    // A plain text search in a fixed order: a script holding both marks counts as Python, and a
    // mark inside a comment counts too. With neither, the text goes to the tvk parser.
    if (script.find("def on_bar") != std::string::npos) return "py";
    if (script.find("onBar") != std::string::npos) return "js";
    return "script";
}

// The per-user private folder for the files a rig needs: made 0700 and checked to be ours.
std::optional<std::string> private_folder(std::string* why) {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    std::string dir =
        run && *run ? std::string(run) + "/tovik" : "/tmp/tovik-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    // The result of mkdir is not looked at, since the folder may be there already; what lstat
    // finds decides. lstat does not follow a symbolic link, so a link at this path fails the
    // folder test, and the 0077 mask refuses rights for group or others.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0077) != 0) {
        *why = "the private folder " + dir + " is not this user's alone";
        return std::nullopt;
    }
    return dir;
}

// A private copy of a script, created exclusively with mode 0600.
std::optional<std::string> private_file(const std::string& text, std::string* why) {
    auto dir = private_folder(why);
    if (!dir) return std::nullopt;
    static unsigned counter = 0;
    // O_EXCL makes open fail on a name that exists, so no existing file is written into. The
    // counter runs on across calls, which gives each attempt a new name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path =
            *dir + "/rig-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".py";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        // A short write counts as a failure, and so does a failing close, since a write error may
        // show only there. The partial file is then removed, and no other name is tried.
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ok = ::close(fd) == 0 && ok;
        if (ok) return path;
        ::unlink(path.c_str());
        break;
    }
    *why = "the script could not be written to a private file";
    return std::nullopt;
}

// A line of 0 or less means the fault has no place in the script, so only its message is given.
std::string fault_sentence(const scripting::Fault& f) {
    return f.line > 0 ? "line " + std::to_string(f.line) + ": " + f.message : f.message;
}

// The rig's runtime for its script and inputs; a sentence when it does not check or start.
std::optional<std::string> build_runtime(Rig& r, const SymbolSpec& spec, double start_limit) {
    // The old runtime is released and replaced by an empty one first, so a failure further down
    // leaves nothing the destructor would release a second time.
    strategy::release(r.rt);
    r.rt = strategy::Runtime{};
    std::map<std::string, double> set;
    for (const auto& [k, v] : r.inputs.items())
        if (v.is_number()) set[k] = v.get<double>();
    if (r.lang == "script") {
        tvk::ParseError pe;
        auto program = tvk::parse_program(r.script, &pe);
        if (!program) return "line " + std::to_string(pe.line) + ": " + pe.message;
        r.rt = tvk::make_runtime(*program, set, spec.pip);
        return std::nullopt;
    }
    scripting::Meta meta;
    scripting::Fault fault;
    std::optional<strategy::Runtime> rt;
    if (r.lang == "js") {
        const std::string url = r.id + ".js";
        if (!js::check(url, r.script, &meta, &fault)) return fault_sentence(fault);
        rt = js::make_runtime(url, r.script, scripting::run_inputs(meta, set), false, meta, &fault,
                              start_limit);
    } else {
        // The file is written once and used again when the same rig is rebuilt after a fault; the
        // destructor removes it.
        if (r.file.empty()) {
            std::string why;
            auto file = private_file(r.script, &why);
            if (!file) return why + ".";
            r.file = *file;
        }
        if (!py::check(r.file, &meta, &fault)) return fault_sentence(fault);
        // The time is taken here so that a failed start which used up its limit is reported as too
        // long instead of with the fault's own words.
        auto t0 = Clock::now();
        rt = py::make_runtime(r.file, scripting::run_inputs(meta, set), false, meta, &fault,
                              start_limit);
        if (!rt && seconds_since(t0) >= start_limit) return too_long(start_limit);
    }
    if (!rt) return fault_sentence(fault);
    r.rt = *rt;
    return std::nullopt;
}

// This name is the tie between a rig and its trades: positions, history and log carry it. A rig
// that is restarted under the same id therefore finds its open position again.
std::string requester(const Rig& r) {
    return "bot:" + r.id;
}

// Gives the first match by requester and market, or -1. The index holds only until the position
// list changes, so callers ask again after a close.
int own_position(const Desk& d, const Rig& r) {
    const std::string who = requester(r);
    for (std::size_t i = 0; i < d.account.positions.size(); ++i) {
        const Position& p = d.account.positions[i];
        if (p.requester == who && p.symbol == r.symbol) return static_cast<int>(i);
    }
    return -1;
}

// The step points into r.bars and `views`, so both must stay in place and unchanged until on_bar
// returns. With `flat` the code sees neither a position nor resting entries, whatever the account
// holds.
strategy::BarStep step_of(const Desk& d, const Rig& r, const SymbolSpec& spec, std::size_t index,
                          std::vector<strategy::OrderView>& views, bool flat) {
    strategy::BarStep s;
    s.bars = r.bars.data();
    s.index = index;
    s.point = spec.point;
    s.pip = spec.pip;
    s.equity = equity(d.account);
    s.balance = d.account.balance;
    int at = flat ? -1 : own_position(d, r);
    if (at >= 0) {
        const Position& p = d.account.positions[static_cast<std::size_t>(at)];
        s.position = direction(p.side);
        s.open_trades = 1;
        s.entry = p.entry;
        s.lots = p.volume;
        s.entry_time = static_cast<double>(p.open_ms) / 1000;
        s.sl = p.sl;
        s.tp = p.tp;
    }
    views.clear();
    // The last number is the bars an entry has left, 0 when it has no end: one good until bar 120
    // shows 5 at index 115. close_bar removes entries past their life before it builds the step,
    // so the unsigned subtraction cannot wrap.
    if (!flat)
        for (const auto& e : r.resting)
            views.push_back({e.order.sell, e.order.limit, e.order.price, e.order.tag,
                             e.last_bar ? static_cast<int>(e.last_bar - index) : 0});
    s.orders = &views;
    return s;
}

// The warm-up's bars ahead: its orders are dropped, so every later step is the same flat one.
struct FlatAhead final : strategy::Ahead {
    // The step being run; warm_up has to set it before each on_bar, because the bars ahead are
    // counted from its index.
    strategy::BarStep base;
    std::size_t count = 0;  // bars in all
    // Gives the steps after `base`, at most `most` and none past the last bar: with base at 7, 10
    // bars and most 5, it gives 8 and 9. Returns how many there are, 0 at the end.
    std::size_t steps(std::size_t most, std::vector<strategy::BarStep>* out,
                      std::vector<std::vector<strategy::OrderView>>* views) const override {
        out->clear();
        for (std::size_t m = base.index + 1; m < count && out->size() < most; ++m) {
            if (views->size() <= out->size()) views->resize(out->size() + 1);
            strategy::BarStep s = base;
            s.index = m;
            s.orders = nullptr;
            s.ahead = nullptr;
            out->push_back(s);
        }
        return out->size();
    }
};

// Runs the code over the bars it was given, its orders dropped; a sentence when it fails.
std::optional<std::string> warm_up(Desk& d, Rig& r, const SymbolSpec& spec) {
    // This limit is for the whole pass over the bars, not for one of them, so the clock is read
    // once before the loop.
    const double limit = d.rig_time.start_s;
    if (r.rt.time_limit) r.rt.time_limit(r.rt.self, limit);
    auto t0 = Clock::now();
    std::vector<strategy::OrderView> views;
    strategy::BarOutcome out;
    FlatAhead ahead;
    ahead.count = r.bars.size();
    for (std::size_t i = 0; i < r.bars.size(); ++i) {
        out.clear();
        std::string error;
        strategy::BarStep step = step_of(d, r, spec, i, views, true);
        step.orders = nullptr;
        ahead.base = step;
        step.ahead = &ahead;
        bool ok = r.rt.on_bar(r.rt.self, step, &out, &error);
        double spent = seconds_since(t0);
        // Asked before `ok`, so code cut off by the limit is reported as too long, and a bar that
        // succeeds too late ends the start as well.
        if (spent >= limit) return too_long(limit);
        if (!ok) return error;
    }
    // From here on the shorter limit for a single live bar applies.
    if (r.rt.time_limit) r.rt.time_limit(r.rt.self, d.rig_time.bar_s);
    return std::nullopt;
}

// Sizes a trade so that a hit stop costs risk_pct of the equity. With equity 10000, 1 percent, a
// stop 0.0050 away and a unit value of 100000, that is 100 / 500 = 0.2 lots. The result is floored
// to the volume step and then held between volume_min and volume_max. Without a stop or a risk it
// starts from kFixedLots.
double lots_for(const Desk& d, const Rig& r, const SymbolSpec& s, double stop) {
    double unit = unit_value(s);
    double lots = kFixedLots;
    if (r.rt.info.risk_pct && *r.rt.info.risk_pct > 0 && stop > 0 && unit > 0)
        lots = equity(d.account) * *r.rt.info.risk_pct / 100 / (stop * unit);
    lots = std::max(floor_to_step(s, lots), s.volume_min);
    return std::min(lots, s.volume_max);
}

// Newest first, so the oldest note drops off the back.
void note_skipped(Rig& r, std::string text) {
    r.skipped.push_front(std::move(text));
    if (r.skipped.size() > kSkippedKept) r.skipped.pop_back();
}

void rejected_event(Rig& r, const json& reply, Effects& fx) {
    fx.events.push_back({{"ev", "rejected"},
                         {"requester", requester(r)},
                         {"bot", r.id},
                         {"bot_name", r.name},
                         {"symbol", r.symbol},
                         {"reasons", reply.value("reasons", json::array())}});
    // The event carries all reasons; the rig's own short list keeps only the first.
    const json& reasons = reply.value("reasons", json::array());
    if (!reasons.empty()) note_skipped(r, reasons.front().value("text", ""));
}

// Closes the rig's own position, or proposes that when its level waits for the user.
void close_own(Desk& d, Rig& r, const char* reason, Effects& fx) {
    int at = own_position(d, r);
    if (at < 0) return;
    const Position& p = d.account.positions[static_cast<std::size_t>(at)];
    json cmd = {{"cmd", "close"}, {"ticket", p.ticket}, {"requester", requester(r)}};
    // change_waits gets its own Effects, and only the events are passed on, so nothing else it
    // sets mixes with those of the running command.
    Effects sub;
    // When this is true the position is still open afterwards. act relies on that and looks for
    // the position again before it opens another.
    if (!change_waits(d, cmd, p, "close", "close #" + std::to_string(p.ticket), sub)) {
        log_decision(d, requester(r), "close #" + std::to_string(p.ticket), {}, p.ticket);
        close_at_market(d, static_cast<std::size_t>(at), p.volume, reason, fx);
    }
    for (auto& e : sub.events)
        fx.events.push_back(std::move(e));
    fx.changed = true;
}

// Turns the code's distances into prices from the entry: a buy at 1.1000 with stop 0.0050 and
// target 0.0100 gets 1.0950 and 1.1100, a sell the mirror image.
void open_entry(Desk& d, Rig& r, const SymbolSpec& s, const Quote& q, Side side,
                std::optional<double> stop, std::optional<double> target, Effects& fx) {
    const int dir = direction(side);
    double entry = entry_price(side, q);
    OrderRequest o;
    o.symbol = r.symbol;
    o.side = side;
    o.requester = requester(r);
    if (stop) o.sl = round_price(entry - dir * *stop, s.digits);
    if (target) o.tp = round_price(entry + dir * *target, s.digits);
    // Sized from the rounded stop, the one the order really carries, and not from the distance the
    // code asked for. Zero stands for no stop.
    o.volume = lots_for(d, r, s, o.sl ? std::fabs(entry - *o.sl) : 0);
    json reply = place_order(d, o, clean_text(r.name, 64), std::nullopt, fx);
    const std::string decision = reply.value("decision", "");
    // A proposal counts as placed too; cmd_bot_event reads this counter to tell whether an event
    // traded.
    if (decision == "approved" || decision == "proposal") r.placed++;
    if (decision == "rejected") rejected_event(r, reply, fx);
}

// An absent distance is fine; zero, a negative number, NaN and infinity are not.
bool usable(const std::optional<double>& v) {
    return !v || (std::isfinite(*v) && *v > 0);
}

void act(Desk& d, Rig& r, const SymbolSpec& s, const Quote& q, const strategy::Action& a,
         Effects& fx) {
    int at = own_position(d, r);
    if (a.kind == strategy::ActionKind::exit) {
        close_own(d, r, "bot", fx);
        return;
    }
    Side side = a.kind == strategy::ActionKind::buy ? Side::buy : Side::sell;
    // A signal for the side already held is dropped, so code that says buy on every bar does not
    // add to its position.
    if (at >= 0 && d.account.positions[static_cast<std::size_t>(at)].side == side) return;
    if (at >= 0) close_own(d, r, "reverse", fx);
    if (own_position(d, r) >= 0) return;  // the close waits for the user: one position at a time
    if (!usable(a.stop) || !usable(a.target)) {
        note_skipped(r, "An order without a usable stop or target distance was skipped.");
        return;
    }
    open_entry(d, r, s, q, side, a.stop, a.target, fx);
}

// Resting entries of the rig that this quote reaches fill at the quote, one at a time and only
// while the rig holds no position; past their life they go.
void fill_resting(Desk& d, Rig& r, const SymbolSpec& s, const Quote& q, Effects& fx) {
    // A paused rig keeps its resting entries but does not fill them.
    if (r.resting.empty() || !r.running || own_position(d, r) >= 0) return;
    for (std::size_t k = 0; k < r.resting.size(); ++k) {
        const strategy::OrderRequest& o = r.resting[k].order;
        Side side = o.sell ? Side::sell : Side::buy;
        double px = entry_price(side, q);
        // A limit waits for a better price and a stop entry for a worse one. A buy limit at 1.0950
        // is hit when a buy would fill at 1.0949; a buy stop at 1.1050 is hit from 1.1050 upwards.
        // Sells are the other way round.
        bool hit = o.limit ? (o.sell ? px >= o.price : px <= o.price)
                           : (o.sell ? px <= o.price : px >= o.price);
        if (!hit) continue;
        // Taken out of the list before the order is placed, so the entry is used up even when the
        // gate rejects it, and nothing here refers into the list while the order runs.
        RestingEntry e = std::move(r.resting[k]);
        r.resting.erase(r.resting.begin() + static_cast<std::ptrdiff_t>(k));
        open_entry(d, r, s, q, side, e.order.stop, e.order.target, fx);
        return;
    }
}

// What the code gave on bar `index` (or an event after it), done at quote `q`.
void act_on(Desk& d, Rig& r, const SymbolSpec& s, const Quote& q, const strategy::BarOutcome& out,
            std::size_t index, Effects& fx) {
    if (!out.actions.empty() || !out.orders.empty() || !out.cancels.empty()) fx.changed = true;
    // Cancels are only noted here. close_bar carries them out when the next bar closes, so until
    // then the entry can still fill.
    r.cancels.insert(r.cancels.end(), out.cancels.begin(), out.cancels.end());
    for (const auto& a : out.actions)
        act(d, r, s, q, a, fx);
    const std::string why = out.explains.empty() ? std::string() : out.explains.front();
    for (const auto& o : out.orders) {
        if (!usable(o.stop) || !usable(o.target) || !std::isfinite(o.price) || o.price <= 0) {
            note_skipped(r, "A resting order without a usable price, stop or target was skipped.");
            continue;
        }
        // An order given on bar 100 with 5 expiry bars has last_bar 105 and is removed when bar
        // 106 closes. A last_bar of 0 means it stays until it fills or is cancelled.
        RestingEntry e{o, o.expiry_bars > 0 ? index + static_cast<std::size_t>(o.expiry_bars) : 0,
                       why};
        e.order.price = round_price(o.price, s.digits);
        r.resting.push_back(std::move(e));
    }
}

// The bar that just closed: the code runs, and its orders go at this quote unless it is paused.
void close_bar(Desk& d, Rig& r, const SymbolSpec& s, const Quote& q, Effects& fx) {
    // Needs at least one bar, and must run before the new period's bar is added, since the last
    // bar is taken as the closed one.
    const std::size_t index = r.bars.size() - 1;
    // Before the bar runs: the cancels given last time, then the entries past their life.
    for (const auto& tag : r.cancels)
        std::erase_if(r.resting,
                      [&](const RestingEntry& e) { return !tag || e.order.tag == *tag; });
    // A cancel without a tag removed every entry above. Clearing the list makes each cancel work
    // once.
    r.cancels.clear();
    std::erase_if(r.resting,
                  [&](const RestingEntry& e) { return e.last_bar && index > e.last_bar; });
    std::vector<strategy::OrderView> views;
    strategy::BarOutcome out;
    std::string error;
    auto t0 = Clock::now();
    bool ok = r.rt.on_bar(r.rt.self, step_of(d, r, s, index, views, false), &out, &error);
    double spent = seconds_since(t0);
    r.evaluations++;
    r.last_eval = r.bars[index].time;
    // A bar that only ran shows in the next state; what it did sends one now.
    if (!ok) {
        fx.changed = true;
        // A failed call that used 95 percent of its time or more is put down to the limit: with
        // bar_s at 1, from 0.95 s on. A tvk script keeps its own message.
        r.error = spent >= d.rig_time.bar_s * 0.95 && r.lang != "script"
                      ? too_long(d.rig_time.bar_s)
                      : error;
        // With `error` set as well, feed goes on building bars but no longer runs the code.
        r.running = false;
        return;
    }
    if (r.rt.live_ui) {
        std::string chart = r.rt.live_ui(r.rt.self);
        json next = nullptr;
        // The chart goes into every state: one that nests or weighs more than a dashboard and its
        // lines ever need is left out rather than carried to the host.
        if (chart.size() > kLargestUi || !json_depth_within(chart, kDeepestUi)) {
            const std::string why =
                "The rig's chart and dashboard were left out: they nest deeper than " +
                std::to_string(kDeepestUi) + " levels or pass " + std::to_string(kLargestUi >> 20) +
                " MiB.";
            // Skipped when the newest note says the same, otherwise a chart that is too large on
            // every bar would push all other notes out of the short list.
            if (r.skipped.empty() || r.skipped.front() != why) note_skipped(r, why);
        } else if (!chart.empty()) {
            // With exceptions off, text that is not JSON comes back as a discarded value, which
            // below becomes null, the same as no chart.
            next = json::parse(chart, nullptr, false);
        }
        if (next.is_discarded()) next = nullptr;
        // Only a chart that differs marks a change, so an unchanged one sends no state.
        if (next != r.ui) {
            r.ui = std::move(next);
            fx.changed = true;
        }
    }
    for (const auto& text : out.explains) {
        json e = {{"time", r.bars[index].time}, {"text", text}};
        r.explains.push_front(e);
        if (r.explains.size() > kExplainsKept) r.explains.pop_back();
        fx.events.push_back({{"ev", "explain"},
                             {"bot", r.id},
                             {"bot_name", r.name},
                             {"symbol", r.symbol},
                             {"time", r.bars[index].time},
                             {"text", text}});
    }
    if (!r.running) return;  // paused: it thinks, it does not trade
    act_on(d, r, s, q, out, index, fx);
}

// The quote into the rig's bar: a new period closes the bar being built and starts the next.
void feed(Desk& d, Rig& r, const SymbolSpec& s, const Quote& q, bool may_run, Effects& fx) {
    // The start of the quote's period in seconds: at 3725 s with a 300 s timeframe, 12 whole
    // periods make 3600.
    const double t = std::floor(static_cast<double>(q.time_ms) / 1000 / r.tf) * r.tf;
    // Kept in whole points, and rounded because the division rarely comes out even: 0.00012 at a
    // point of 0.00001 is 12.
    const double spread = std::round((q.ask - q.bid) / s.point);
    // True for the first quote after a start, which has to find out how it joins the history.
    if (!r.building) {
        if (!r.bars.empty() && r.bars.back().time > t) return;  // older than its history
        if (!r.bars.empty() && r.bars.back().time == t) {
            r.building = true;  // the history's last bar is still open: quotes go on building it
        } else {
            r.bars.push_back({t, q.bid, q.bid, q.bid, q.bid, 0, spread});
            r.building = true;
        }
    }
    // This refers into r.bars, so it must not be used once a bar is added or old ones are erased
    // below.
    strategy::Bar& b = r.bars.back();
    // A bar closes only when a quote of a later period arrives, not when its time is up. Periods
    // without any quote leave no bar.
    if (t > b.time) {
        if (r.error.empty()) {
            if (may_run)
                close_bar(d, r, s, q, fx);
            else
                note_skipped(r, "A bar was skipped: the rigs before it used this quote's time.");
        }
        if (r.bars.size() >= kMostBars) r.bars.erase(r.bars.begin(), r.bars.begin() + 1000);
        // The quote that closed the old bar opens the new one and is not part of the old one's
        // prices.
        r.bars.push_back({t, q.bid, q.bid, q.bid, q.bid, 0, spread});
        return;
    }
    // A quote older than the bar being built is left out, so a closed bar does not change any
    // more.
    if (t < b.time) return;
    b.high = std::max(b.high, q.bid);
    b.low = std::min(b.low, q.bid);
    b.close = q.bid;
    b.tick_volume += 1;
    b.spread = spread;
}

// What a start or restart asks for, read in full before any rig is made or touched, so a refusal
// changes nothing.
struct RigRead {
    std::string id, name, script, symbol;
    double tf = 0;
    json inputs = json::object();
    std::vector<strategy::Bar> bars;
};

// Returns a sentence for the first thing that is wrong, or nothing when `r` can be used. Bars are
// the exception: bad rows are passed over without a word.
std::optional<std::string> read_rig(const Desk& d, const json& cmd, RigRead& r) {
    r.id = text_field(cmd, "bot").value_or("");
    if (!valid_rig_id(r.id))
        return "A rig needs an id (bot) of 1 to 80 letters, digits, \".\", \"-\" or \"_\".";
    r.name = clean_text(text_field(cmd, "name").value_or(""), 40);
    if (r.name.empty()) r.name = r.id;
    r.script = text_field(cmd, "script").value_or("");
    if (r.script.find_first_not_of(" \t\r\n") == std::string::npos)
        return "A rig needs the code of its strategy (script).";
    r.symbol = text_field(cmd, "symbol").value_or("");
    if (!find_symbol(d.symbols, r.symbol)) return "A rig needs a market of this desk (symbol).";
    NumberField tf = number_field(cmd, "tf");
    if (!tf.present || tf.is_null || tf.bad || !valid_timeframe(tf.value))
        return "A rig's timeframe (tf) must be 60, 300, 900, 1800, 3600, 14400 or 86400 seconds.";
    r.tf = tf.value;
    if (auto it = cmd.find("inputs"); it != cmd.end() && !it->is_null()) {
        if (!it->is_object()) return "A rig's inputs must be names and numbers.";
        if (it->size() > kMostInputs)
            return "A rig takes at most " + std::to_string(kMostInputs) + " inputs.";
        for (const auto& [k, v] : it->items()) {
            if (!v.is_number() || !std::isfinite(v.get<double>()))
                return "The input " + clean_text(k, 40) + " must be a number.";
            r.inputs[k] = v;
        }
    }
    if (auto it = cmd.find("bars"); it != cmd.end() && it->is_array()) {
        for (const auto& b : *it) {
            // A row may be longer than seven values; the rest is not read.
            if (!b.is_array() || b.size() < 7) continue;
            double v[7];
            bool ok = true;
            for (int i = 0; i < 7; ++i) {
                // Once one value is no number, `ok` stays false and get<double>, which would
                // throw, is not called for the others.
                ok = ok && b[i].is_number();
                v[i] = ok ? b[i].get<double>() : 0;
            }
            // Rows not later than the one before are dropped, so the times rise strictly. feed
            // depends on that when it compares a quote with the last bar.
            if (!ok || (!r.bars.empty() && v[0] <= r.bars.back().time)) continue;
            r.bars.push_back({v[0], v[1], v[2], v[3], v[4], v[5], v[6]});
        }
        // Keeps the newest 3001, which leaves room below kMostBars before feed has to drop any.
        if (r.bars.size() > 3001) r.bars.erase(r.bars.begin(), r.bars.end() - 3001);
    }
    return std::nullopt;
}

}  // namespace

// Does nothing for a runtime that takes no calendar. Broken UTF-8 in an event's name is replaced,
// because dump would otherwise throw on it.
void send_calendar(const Desk& d, Rig& r) {
    if (!r.rt.calendar || !r.rt.self) return;
    json events = json::array();
    for (const auto& e : d.calendar)
        events.push_back({{"name", e.name}, {"time", e.time}});
    r.rt.calendar(r.rt.self, events.dump(-1, ' ', false, json::error_handler_t::replace));
}

void calendar_to_rigs(Desk& d) {
    for (auto& r : d.rigs)
        send_calendar(d, *r);
}

namespace {

// Builds and warms the rig up; a sentence when its code does not check or start in time.
std::optional<std::string> start_rig(Desk& d, Rig& r, const SymbolSpec& spec) {
    // The calendar goes in before the warm-up, so the code already has it on the past bars. Each
    // step needs the one before, and the first failure ends the start.
    if (auto why = build_runtime(r, spec, d.rig_time.start_s)) return why;
    send_calendar(d, r);
    if (auto why = warm_up(d, r, spec)) return why;
    // Lets the next quote decide again whether the last bar is still open or a new one begins.
    r.building = false;
    return std::nullopt;
}

// On null the failure is already in the reply, so callers just return. The desk owns the rig, and
// the pointer is good only while it stays in d.rigs.
Rig* rig_of(Desk& d, const json& cmd, Effects& fx) {
    std::string id = text_field(cmd, "bot").value_or("");
    Rig* r = find_rig(d, id);
    if (!r) fail(fx, "There is no rig " + clean_text(id, 80) + " on this desk.");
    return r;
}

json rig_reply(const Rig& r) {
    return {
        {"ok", true}, {"bot", r.id}, {"level", level_name(r.grant.level)}, {"running", r.running}};
}

}  // namespace

// Runs when the last shared pointer goes, which may be the copy run_rigs holds during a quote. The
// runtime is released before the file it was started from is removed.
Rig::~Rig() {
    strategy::release(rt);
    if (!file.empty()) ::unlink(file.c_str());
}

Rig* find_rig(Desk& d, const std::string& id) {
    for (auto& r : d.rigs)
        if (r->id == id) return r.get();
    return nullptr;
}

const Rig* find_rig(const Desk& d, const std::string& id) {
    for (const auto& r : d.rigs)
        if (r->id == id) return r.get();
    return nullptr;
}

json rigs_json(const Desk& d) {
    json out = json::array();
    if (d.rigs.empty()) return out;
    // One pass over the history for all rigs, summed in its order as a rig's own pass would.
    struct Tally {
        int open = 0, trades = 0;
        double net = 0;
    };
    std::map<std::string, Tally, std::less<>> tally;
    // Makes an entry for every rig first, so the passes below can skip trades whose requester has
    // no entry. Trades match by name, so those of an earlier rig with the same id count as well.
    for (const auto& rp : d.rigs)
        tally[requester(*rp)];
    for (const auto& p : d.account.positions)
        if (auto it = tally.find(p.requester); it != tally.end()) ++it->second.open;
    for (const auto& t : d.account.history)
        if (auto it = tally.find(t.requester); it != tally.end()) {
            ++it->second.trades;
            // Closed trades only; what open positions stand at is not in `net`.
            it->second.net += t.pnl;
        }
    for (const auto& rp : d.rigs) {
        const Rig& r = *rp;
        const auto [open, trades, net] = tally[requester(r)];
        json explains = json::array();
        for (const auto& e : r.explains)
            explains.push_back(e);
        // A rig without a chart still gets an object with the same three keys, so a reader need
        // not treat it apart.
        out.push_back({{"id", r.id},
                       {"name", r.name},
                       {"symbol", r.symbol},
                       {"tf", r.tf},
                       {"level", level_name(r.grant.level)},
                       {"mandate", mandate_json(r.grant.mandate)},
                       {"running", r.running},
                       {"open", open},
                       {"net", net},
                       {"trades", trades},
                       {"last_eval", r.last_eval},
                       {"evaluations", r.evaluations},
                       {"explains", std::move(explains)},
                       {"skipped", r.skipped},
                       {"inputs", r.inputs},
                       {"lang", r.lang},
                       {"ui", r.ui.is_object() ? r.ui
                                               : json{{"dash", nullptr},
                                                      {"draw", json::array()},
                                                      {"plots", json::array()}}},
                       {"error", r.error.empty() ? json(nullptr) : json(r.error)}});
    }
    return out;
}

// Paused rigs still build bars and run their code at each close; they just place nothing. Their
// positions and resting entries stay.
void pause_all_rigs(Desk& d) {
    for (auto& r : d.rigs)
        r->running = false;
}

// Positions stay open. A runtime and its file go with the last pointer to the rig.
void end_all_rigs(Desk& d) {
    d.rigs.clear();
}

void run_rigs(Desk& d, const std::string& symbol, const Quote& q, Effects& fx) {
    if (d.rigs.empty()) return;
    const SymbolSpec* spec = find_symbol(d.symbols, symbol);
    if (!spec) return;
    // The rigs of one quote share one budget; those after it skip this bar.
    auto t0 = Clock::now();
    std::vector<std::shared_ptr<Rig>> rigs = d.rigs;  // a rig's order may not end another
    for (auto& r : rigs) {
        if (r->symbol != symbol) continue;
        // Tried before the quote goes into the bar, so an order given on a bar that this quote
        // closes can fill on the next quote at the earliest.
        fill_resting(d, *r, *spec, q, fx);
        // The time is read anew for each rig. With bar_s at 1 and two rigs taking 0.6 s each, the
        // second still runs and the third finds 1.2 s gone: it notes a skipped bar but still takes
        // the quote into its next one.
        feed(d, *r, *spec, q, seconds_since(t0) < d.rig_time.bar_s, fx);
    }
}

void cmd_bot_start(Desk& d, const json& cmd, Effects& fx) {
    RigRead in;
    if (auto why = read_rig(d, cmd, in)) return fail(fx, *why);
    if (find_rig(d, in.id)) return fail(fx, "The rig " + in.id + " runs already.");
    if (d.rigs.size() >= kMostRigs)
        return fail(fx, "The desk runs at most " + std::to_string(kMostRigs) + " rigs.");
    Grant g;
    // Works on a copy, so a command without a level, or with a null one, can be read by read_grant
    // as "suggest".
    json levels = cmd;
    if (!levels.contains("level") || levels["level"].is_null()) levels["level"] = "suggest";
    if (auto why = read_grant(levels, true, &g)) return fail(fx, *why);
    auto r = std::make_shared<Rig>();
    r->id = in.id;
    r->name = in.name;
    r->script = in.script;
    r->lang = language_of(in.script);
    r->symbol = in.symbol;
    r->tf = in.tf;
    r->inputs = in.inputs;
    r->bars = std::move(in.bars);
    r->grant = g;
    // read_rig has already found this market, so the lookup cannot give null. The rig is not on
    // the desk yet, and a failure here simply lets it go.
    if (auto why = start_rig(d, *r, *find_symbol(d.symbols, r->symbol))) return fail(fx, *why);
    d.rigs.push_back(r);
    fx.changed = true;
    fx.reply = rig_reply(*r);
}

void cmd_bot_restart(Desk& d, const json& cmd, Effects& fx) {
    Rig* r = rig_of(d, cmd, fx);
    if (!r) return;
    // read_rig insists on a market and a timeframe, so they are filled in from the running rig
    // when left out. Name and inputs are not: a missing name becomes the id, and missing inputs
    // mean none.
    json fields = cmd;
    if (!fields.contains("symbol")) fields["symbol"] = r->symbol;
    if (!fields.contains("tf")) fields["tf"] = r->tf;
    RigRead in;
    if (auto why = read_rig(d, fields, in)) return fail(fx, *why);
    if (in.symbol != r->symbol || in.tf != r->tf)
        return fail(fx, "A rig keeps its market: Duplicate it to run it on another one");
    // A new copy runs first, so a script that does not start leaves the old one running.
    auto next = std::make_shared<Rig>();
    next->id = r->id;
    next->name = in.name;
    next->script = in.script;
    next->lang = language_of(in.script);
    next->symbol = r->symbol;
    next->tf = r->tf;
    next->inputs = in.inputs;
    // Copied from the old rig, not moved, because that one must stay whole in case the new one
    // does not start.
    next->bars = in.bars.empty() ? r->bars : std::move(in.bars);
    next->grant = r->grant;
    // A rig that was paused, by the user or by a fault, comes back paused. Its error, resting
    // entries and counters start afresh.
    next->running = r->running;
    if (auto why = start_rig(d, *next, *find_symbol(d.symbols, next->symbol)))
        return fail(fx, *why);
    // Swapping the pointer may destroy the old rig along with its runtime and file, so `r` must
    // not be used after this.
    for (auto& slot : d.rigs)
        if (slot->id == next->id) slot = next;
    fx.changed = true;
    fx.reply = rig_reply(*next);
}

void cmd_bot_stop(Desk& d, const json& cmd, Effects& fx) {
    Rig* r = rig_of(d, cmd, fx);
    if (!r) return;
    auto close = cmd.find("close_positions");
    int closed = 0;
    if (close != cmd.end() && close->is_boolean() && close->get<bool>()) {
        const std::string who = requester(*r);
        // Goes from the back, so that a position removed at i does not shift those still to be
        // looked at.
        for (std::size_t i = d.account.positions.size(); i-- > 0;) {
            const Position& p = d.account.positions[i];
            if (p.requester != who) continue;
            log_decision(d, who, "close #" + std::to_string(p.ticket), {}, p.ticket);
            close_at_market(d, i, p.volume, "bot", fx);
            ++closed;
        }
    }
    // Copied, because `r` is destroyed when the rig leaves the list and the reply still needs the
    // id.
    std::string id = r->id;
    // A proposal of this rig would otherwise go on waiting for the user after its rig is gone.
    std::erase_if(d.proposals, [&](const Proposal& p) { return p.bot == id; });
    std::erase_if(d.rigs, [&](const std::shared_ptr<Rig>& x) { return x->id == id; });
    fx.changed = true;
    fx.reply = {{"ok", true}, {"bot", id}, {"closed", closed}};
}

void cmd_bot_pause(Desk& d, const json& cmd, Effects& fx) {
    Rig* r = rig_of(d, cmd, fx);
    if (!r) return;
    auto running = cmd.find("running");
    if (running == cmd.end() || !running->is_boolean())
        return fail(fx, "Pausing needs running: false pauses, true resumes.");
    // Resuming after a plain pause only sets the flag. After a fault the runtime is rebuilt and
    // warmed up over the bars feed has gone on collecting.
    if (running->get<bool>() && !r->error.empty()) {
        // A rig a fault or its time limit paused starts its code again.
        if (auto why = start_rig(d, *r, *find_symbol(d.symbols, r->symbol))) {
            // The rig stays paused and now shows why this attempt failed instead of the earlier
            // fault.
            r->error = *why;
            fx.changed = true;
            return fail(fx, *why);
        }
        r->error.clear();
    }
    r->running = running->get<bool>();
    fx.changed = true;
    fx.reply = rig_reply(*r);
}

void cmd_bot_level(Desk& d, const json& cmd, Effects& fx) {
    Rig* r = rig_of(d, cmd, fx);
    if (!r) return;
    // Read into a grant of its own, so a refused command leaves the rig's present level as it was.
    Grant g;
    if (auto why = read_grant(cmd, true, &g)) return fail(fx, *why);
    r->grant = g;
    fx.changed = true;
    fx.reply = rig_reply(*r);
}

void cmd_bot_event(Desk& d, const json& cmd, Effects& fx) {
    Rig* r = rig_of(d, cmd, fx);
    if (!r) return;
    // Set before the checks, so an event the rig does not take is still answered as ok, with
    // nothing traded.
    fx.reply = {{"ok", true}, {"bot", r->id}, {"traded", false}};
    const SymbolSpec* spec = find_symbol(d.symbols, r->symbol);
    const Quote* q = quote_of(d, r->symbol);
    // A paused rig, or one without onEvent, takes no events.
    if (!r->running || !r->error.empty() || !r->rt.on_event || !spec || !q || r->bars.empty())
        return;
    json event = {{"type", clean_text(text_field(cmd, "type").value_or(""), 40)},
                  {"control", cmd.value("control", json())}};
    strategy::BarOutcome out;
    std::string error;
    auto t0 = Clock::now();
    int got = r->rt.on_event(r->rt.self, event.dump(-1, ' ', false, json::error_handler_t::replace),
                             &out, &error);
    // Below zero the code failed and the rig is paused as after a faulty bar; zero means there is
    // nothing to act on.
    if (got < 0) {
        r->error =
            seconds_since(t0) >= d.rig_time.bar_s * 0.95 ? too_long(d.rig_time.bar_s) : error;
        r->running = false;
        fx.changed = true;
        return;
    }
    if (got == 0) return;
    const int before = r->placed;
    // The event belongs to the bar still being built, so the life of a resting order given here
    // counts from that bar.
    act_on(d, *r, *spec, *q, out, r->bars.size() - 1, fx);
    // True when an order was approved or became a proposal. An event that only closes the position
    // leaves `placed` as it was and reports false.
    fx.reply["traded"] = r->placed > before;
}

}  // namespace tovik::desk
