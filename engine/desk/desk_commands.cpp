/*
 * Answers the desk's commands: find_handler picks a handler by name, the handler reads the JSON
 * command, acts on the shared Desk and leaves its answer, events and changed flag in Effects. New
 * orders, also the second half of a reversal, pass through place_order, where the gate's check
 * comes first and the sender's verdict second. Close, modify and manage ask change_waits, which
 * may answer the command itself with a refusal or a proposal. Closes at market end in
 * close_at_market. When d.broker is set, place_order, cmd_modify and close_at_market send the
 * action to the terminal instead of filling, moving or closing in the account themselves.
 */
#include "desk/desk_commands.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "desk/broker.hpp"
#include "desk/execution.hpp"
#include "desk/plan.hpp"
#include "desk/rigs.hpp"
#include "desk/saved_file.hpp"
#include "desk/state.hpp"

namespace tovik::desk {

// Sets only `ok` and `error` and leaves other members of the reply in place, whereas a reply built
// by refused replaces the whole object. It writes no log entry and does not touch the changed
// flag, so it suits a command that cannot be read or names nothing to act on, not a trading
// decision that belongs in the log.
void fail(Effects& fx, std::string error) {
    fx.reply["ok"] = false;
    fx.reply["error"] = std::move(error);
}

// A name that is missing, or empty after cleaning, counts as "human". That choice has effects
// further on: place_order counts trades only for other names, and cmd_resume accepts no name but
// this one.
std::string requester_of(const json& cmd, const char* key) {
    std::string r = clean_text(text_field(cmd, key).value_or(""), 60);
    return r.empty() ? "human" : r;
}

std::string ticket_text(std::int64_t t) {
    return "#" + std::to_string(t);
}

namespace {

constexpr double kLatestMs = 253'402'300'799'999.0;  // 9999-12-31 23:59:59.999 UTC

std::string joined(const std::vector<std::string>& reasons) {
    std::string out;
    for (const auto& r : reasons) {
        if (!out.empty()) out += " ";
        out += r;
    }
    return out;
}

// Accepts whole numbers from 1 to 9e15, also when written as 12.0; 12.5, 0, a string or a missing
// member give none. The upper bound lies below 2^53, up to which a double holds every whole number
// exactly, so the cast cannot land on a neighbouring ticket.
std::optional<std::int64_t> ticket_of(const json& cmd) {
    auto it = cmd.find("ticket");
    if (it == cmd.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (!std::isfinite(v) || v < 1 || v > 9e15 || std::floor(v) != v) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// Without a spec the number of decimals is unknown, so the plain form is used; this lets a refused
// order on an unknown market still be written to the log.
std::string price_text(const SymbolSpec* s, double price) {
    return s ? format_price(*s, price) : plain_number(price);
}

// The requester matters only for the free_sender member. place_order passes the order's sender,
// while the change checks in cmd_modify keep the default and leave the question of who may change
// what to change_waits.
GateView view_of(const Desk& d, const std::string& requester = "human") {
    return GateView{d.account,
                    d.limits,
                    d.calendar,
                    d.kill,
                    desk_now(d),
                    d.broker.get(),
                    free_sender(d, requester)};
}

// A close, change or plan a sender below its automatic level gave waits as a proposal.
}  // namespace

// A proposal of what `requester` asked, waiting for the reasons of `v`.
Proposal waiting(const std::string& requester, const std::string& kind, const std::string& action,
                 const std::string& symbol, Side side, double volume, std::optional<double> sl,
                 std::optional<double> tp, const Verdict& v) {
    Proposal p;
    p.requester = requester;
    p.kind = kind;
    p.action = action;
    p.symbol = symbol;
    p.side = side_name(side);
    p.volume = volume;
    p.sl = sl;
    p.tp = tp;
    p.level = v.level;
    p.reasons = v.reasons;
    return p;
}

// The few members of a position or pending order that a proposal shows, so one change_waits serves
// both. It holds copies, so it does not depend on the account's lists staying as they are.
struct Touched {
    std::int64_t ticket = 0;
    std::string requester, symbol;
    Side side = Side::buy;
    double volume = 0;
    std::optional<double> sl, tp;
};

// Returns true when the command is already answered, by a refusal or a proposal, and the caller
// must then return at once without logging or acting. False means the change may go ahead; nothing
// has been logged or replied, and both are left to the caller.
bool change_waits(Desk& d, const json& cmd, const Touched& p, const std::string& kind,
                  const std::string& action, Effects& fx) {
    // The verdict weighs two names: who sends the change and who the position or order belongs to.
    Verdict v = change_verdict(d, requester_of(cmd), p.requester);
    if (v.kind == Verdict::pass) return false;
    if (v.kind == Verdict::refuse) {
        log_decision(d, requester_of(cmd), action, v.reasons, p.ticket);
        fx.changed = true;
        fx.reply = refused(v.reasons);
        return true;
    }
    Proposal pr =
        waiting(requester_of(cmd), kind, action, p.symbol, p.side, p.volume, p.sl, p.tp, v);
    // The proposal keeps the command as it came, so that all its fields are there when it is taken
    // up later. Only the id is dropped, since it belongs to this request, which gets its reply
    // now.
    pr.command = cmd;
    pr.command.erase("id");
    log_entry(d, pr.requester, action, "proposal", v.reasons, p.ticket);
    fx.reply = propose(d, std::move(pr), fx);
    return true;
}

bool change_waits(Desk& d, const json& cmd, const Position& p, const std::string& kind,
                  const std::string& action, Effects& fx) {
    return change_waits(d, cmd,
                        Touched{p.ticket, p.requester, p.symbol, p.side, p.volume, p.sl, p.tp},
                        kind, action, fx);
}

// Keeps "no price" as an explicit null in the JSON rather than leaving the member out.
json opt_price(const std::optional<double>& v) {
    return v ? json(*v) : json(nullptr);
}

// A price field of a command: absent or null is none; anything else must be a number above 0.
bool price_field(const json& cmd, const char* key, std::optional<double>& out) {
    NumberField f = number_field(cmd, key);
    if (!f.present || f.is_null) return true;
    if (f.bad || f.value <= 0) return false;
    out = f.value;
    return true;
}

namespace {

// ---- host-made commands

void cmd_symbols(Desk& d, const json& cmd, Effects& fx) {
    // All specs are read into a separate list first. One that does not read ends the command
    // before d.symbols is replaced, so the desk never holds half of a new list. The error counts
    // from 1, so the first element is "Symbol 1".
    auto it = cmd.find("symbols");
    if (it == cmd.end() || !it->is_array())
        return fail(fx, "The symbols command needs a list of symbols.");
    std::vector<SymbolSpec> specs;
    for (std::size_t i = 0; i < it->size(); ++i) {
        std::string why;
        auto spec = parse_symbol_spec((*it)[i], &why);
        if (!spec)
            return fail(fx, "Symbol " + std::to_string(i + 1) + " does not read: " + why + ".");
        specs.push_back(*spec);
    }
    d.symbols = std::move(specs);
    fx.reply["ok"] = true;
    fx.reply["symbols"] = d.symbols.size();
}

void cmd_restore(Desk& d, const json& cmd, Effects& fx) {
    fx.changed = true;  // a state event follows every restore, also one that keeps the desk as is
    auto it = cmd.find("state");
    // Three cases: no state given on a desk with a saved file loads that file; no state and no
    // saved file is a success that restored nothing; a given state takes precedence over the file
    // and is read by restore_saved, whose text, if any, becomes the error.
    if ((it == cmd.end() || it->is_null()) && d.saved) {
        const SavedLoad load = load_saved(d);
        fx.reply["ok"] = true;
        fx.reply["restored"] = load.restored;
        if (!load.note.empty()) fx.reply["note"] = load.note;
        return;
    }
    if (it == cmd.end() || it->is_null()) {
        fx.reply["ok"] = true;
        fx.reply["restored"] = false;
        return;
    }
    if (auto why = restore_saved(d, *it)) return fail(fx, *why);
    fx.reply["ok"] = true;
    fx.reply["restored"] = true;
}

void cmd_state(Desk&, const json&, Effects& fx) {
    // Only raises a flag; the handler itself puts nothing in the reply.
    fx.state_reply = true;
}

void cmd_history(Desk& d, const json&, Effects& fx) {
    json history = json::array();
    for (const auto& t : d.account.history)
        history.push_back(trade_json(t));
    fx.reply["ok"] = true;
    fx.reply["history"] = std::move(history);
    fx.reply["history_total"] = d.account.history.size();
}

// ---- orders and positions

void cmd_order(Desk& d, const json& cmd, Effects& fx) {
    // Problems are gathered rather than returned one by one, so the sender sees all of them in a
    // single refusal. Only with an empty list does the order reach place_order, which can
    // therefore count on a valid side, a volume above 0 and a price for each limit or stop order.
    OrderRequest o;
    std::vector<std::string> reasons;
    o.requester = requester_of(cmd);
    o.symbol = clean_text(text_field(cmd, "symbol").value_or(""), 64);
    auto side = text_field(cmd, "side");
    if (side == "buy") {
        o.side = Side::buy;
    } else if (side == "sell") {
        o.side = Side::sell;
    } else {
        reasons.push_back("The order's side must be buy or sell.");
    }
    auto kind = cmd.find("kind");
    // An absent kind, null and "market" all leave o.kind empty, which is how the rest of the code
    // recognises a market order. The comparison is made on the JSON value, so a number or list
    // falls through to the reason below instead of throwing.
    if (kind != cmd.end() && !kind->is_null() && *kind != "market") {
        if (*kind == "limit") {
            o.kind = OrderKind::limit;
        } else if (*kind == "stop") {
            o.kind = OrderKind::stop;
        } else {
            reasons.push_back("The order's kind must be market, limit or stop.");
        }
    }
    if (o.symbol.empty()) reasons.push_back("The order needs a symbol.");
    NumberField volume = number_field(cmd, "volume");
    if (!volume.present || volume.is_null || volume.bad || volume.value <= 0)
        reasons.push_back("The order needs a volume above 0.");
    else
        o.volume = volume.value;
    // price_field also returns true when the price is missing, so the second test is needed to
    // catch a limit or stop order that names none. It reads o.price after price_field has filled
    // it, so the two tests must keep this order.
    if (o.kind && (!price_field(cmd, "price", o.price) || !o.price))
        reasons.push_back("A limit or stop order needs a price above 0.");
    if (!price_field(cmd, "sl", o.sl)) reasons.push_back("The stop must be a price above 0.");
    if (!price_field(cmd, "tp", o.tp)) reasons.push_back("The target must be a price above 0.");
    std::optional<std::int64_t> expires;
    NumberField exp = number_field(cmd, "expires_ms");
    if (exp.present && !exp.is_null) {
        // Past the year 9999 a time no longer fits the desk's whole milliseconds.
        if (exp.bad || exp.value <= 0 || exp.value > kLatestMs || !o.kind)
            reasons.push_back("Only a pending order expires, at a time in milliseconds.");
        else
            expires = static_cast<std::int64_t>(exp.value);
    }
    // Naming an account is optional; a name that is given must match this desk. With login 123 the
    // accepted name is "mt5-123", while a desk without a broker answers to "demo" alone.
    auto account = text_field(cmd, "account");
    if (d.broker) {
        const std::string own = "mt5-" + std::to_string(d.broker->login);
        if (account && *account != own)
            reasons.push_back("This order is for another account; this desk trades " + own + ".");
    } else if (account && *account != "demo") {
        reasons.push_back("This order is for another account; this desk trades the demo account.");
    }
    std::string comment = clean_text(text_field(cmd, "comment").value_or(""), 64);
    if (!reasons.empty()) {
        // An order that does not read is still logged as rejected. The symbol may be unknown at
        // this point, so find_symbol can give null, which order_action accepts.
        log_decision(d, o.requester, order_action(find_symbol(d.symbols, o.symbol), o), reasons,
                     std::nullopt);
        fx.changed = true;
        fx.reply = refused(reasons);
        return;
    }
    fx.reply = place_order(d, o, comment, expires, fx);
}

void cmd_close(Desk& d, const json& cmd, Effects& fx) {
    auto ticket = ticket_of(cmd);
    std::string requester = requester_of(cmd);
    int index = ticket ? position_index(d.account, *ticket) : -1;
    if (index < 0) {
        return fail(fx, ticket ? "There is no open position " + ticket_text(*ticket) + "."
                               : "The close needs the ticket of a position.");
    }
    Position& p = d.account.positions[static_cast<std::size_t>(index)];
    const SymbolSpec* spec = find_symbol(d.symbols, p.symbol);
    if (!spec) return fail(fx, p.symbol + " is not a market on this desk.");
    double volume = p.volume;
    NumberField v = number_field(cmd, "volume");
    // This text is for a proposal or refusal from change_waits and names the volume only if it
    // reads as a number.
    std::string action = "close " + ticket_text(p.ticket);
    if (v.present && !v.is_null && !v.bad) action += " " + plain_number(v.value) + " lots";
    if (change_waits(d, cmd, p, "close", action, fx)) return;
    // Built anew for the desk's own decision, where a volume that did not read appears as "?".
    action = "close " + ticket_text(p.ticket);
    if (v.present && !v.is_null) {
        action += " " + (v.bad ? std::string("?") : plain_number(v.value)) + " lots";
        // Volumes are doubles, so sums of steps can miss by a hair. The tolerance is a billionth
        // of a step: for a step of 0.01 it is 1e-11, far below any real difference between two
        // volumes.
        const double tol = 1e-9 * spec->volume_step;
        std::string why;
        std::optional<double> normal;
        if (v.bad)
            why = "The volume to close must be a number.";
        else
            normal = normalise_volume(*spec, v.value, &why);
        // Two limits on a partial close: no more than is open, and no remainder below the minimum.
        // With 1.00 lots open and a minimum of 0.10, closing 0.95 would leave 0.05 and is refused;
        // closing 0.90 leaves 0.10 and passes, as does closing the full 1.00, which the second
        // test exempts.
        if (normal && *normal > p.volume + tol)
            why = "Closing " + plain_number(*normal) + " lots is more than the " +
                  plain_number(p.volume) + " lots of " + ticket_text(p.ticket) + ".";
        else if (normal && *normal < p.volume - tol && p.volume - *normal < spec->volume_min - tol)
            why = "Closing " + plain_number(*normal) + " lots would leave less than the " +
                  plain_number(spec->volume_min) + " lot minimum; close all of it instead.";
        if (!why.empty()) {
            log_decision(d, requester, action, {why}, p.ticket);
            fx.changed = true;
            fx.reply = refused({why});
            return;
        }
        // Reached only with `why` empty, so the normalised volume is the one that gets closed, not
        // the raw number from the command.
        volume = *normal;
    }
    log_decision(d, requester, action, {}, p.ticket);
    // Worked out before the close, because p refers to an element of the positions list and its
    // volume may be changed, or the element gone, afterwards.
    bool whole = volume >= p.volume - 1e-9 * spec->volume_step;
    ClosedTrade t = close_at_market(d, static_cast<std::size_t>(index), volume, "manual", fx);
    fx.reply = {{"ok", true},      {"ticket", t.ticket}, {"volume", t.volume},
                {"price", t.exit}, {"pnl", t.pnl},       {"whole", whole}};
}

void cmd_close_all(Desk& d, const json& cmd, Effects& fx) {
    std::vector<std::int64_t> tickets;
    auto list = cmd.find("tickets");
    auto symbol = text_field(cmd, "symbol");
    // A list of tickets wins over the symbol, which then has no effect on the choice. A null list
    // counts as absent; elements that are not whole-number JSON values are passed over. With
    // neither list nor symbol, every open position is taken.
    if (list != cmd.end() && !list->is_null()) {
        if (!list->is_array()) return fail(fx, "The tickets to close must be a list.");
        for (const auto& t : *list)
            if (t.is_number_integer()) tickets.push_back(t.get<std::int64_t>());
    } else {
        for (const auto& p : d.account.positions)
            if (!symbol || p.symbol == *symbol) tickets.push_back(p.ticket);
    }
    json closed = json::array();
    double pnl = 0;
    // Works from tickets and looks up the index anew each round, since a close can shift the
    // positions behind it. A ticket without an open position is skipped, so `closed` may count
    // fewer than were asked for, and zero is still a success.
    for (auto t : tickets) {
        int index = position_index(d.account, t);
        if (index < 0) continue;
        ClosedTrade c = close_at_market(d, static_cast<std::size_t>(index),
                                        d.account.positions[static_cast<std::size_t>(index)].volume,
                                        "manual", fx);
        closed.push_back(c.ticket);
        pnl += c.pnl;
    }
    std::string action = "close all";
    // The symbol is logged only when it did the choosing, that is, when no ticket list was given.
    if (symbol && (list == cmd.end() || list->is_null())) action += " " + clean_text(*symbol, 64);
    action += ": " + std::to_string(closed.size()) + " closed";
    log_decision(d, requester_of(cmd), action, {}, std::nullopt);
    fx.changed = true;
    fx.reply = {{"ok", true}, {"closed", closed.size()}, {"tickets", closed}, {"pnl", pnl}};
}

// Keeps three cases apart for each field: absent leaves the level alone, null removes it, a number
// sets it. Faults are added to `reasons`, and the Change is returned even then, so that
// change_action can describe it for the log.
Change change_of(const json& cmd, std::vector<std::string>& reasons) {
    Change c;
    c.requester = requester_of(cmd);
    c.sl = number_field(cmd, "sl");
    c.tp = number_field(cmd, "tp");
    c.price = number_field(cmd, "price");
    auto check = [&](const NumberField& f, const char* what) {
        if (f.present && !f.is_null && (f.bad || f.value <= 0))
            reasons.push_back(std::string("The ") + what + " must be a price above 0, or null.");
    };
    check(c.sl, "stop");
    check(c.tp, "target");
    check(c.price, "price");
    if (!c.sl.present && !c.tp.present && !c.price.present)
        reasons.push_back("The change names no stop, target or price.");
    return c;
}

// Names only the fields that were sent. For ticket 12 with a null stop and a target that does not
// read, the text is "modify #12 stop removed target ?".
std::string change_action(const SymbolSpec* s, std::int64_t ticket, const Change& c) {
    std::string a = "modify " + ticket_text(ticket);
    auto part = [&](const NumberField& f, const char* name) {
        if (!f.present) return;
        a += std::string(" ") + name + " ";
        a += f.is_null ? std::string("removed") : f.bad ? std::string("?") : price_text(s, f.value);
    };
    part(c.price, "price");
    part(c.sl, "stop");
    part(c.tp, "target");
    return a;
}

void cmd_modify(Desk& d, const json& cmd, Effects& fx) {
    std::vector<std::string> reasons;
    Change c = change_of(cmd, reasons);
    auto ticket = ticket_of(cmd);
    Position* p = ticket ? find_position(d.account, *ticket) : nullptr;
    PendingOrder* o = ticket && !p ? find_order(d.account, *ticket) : nullptr;
    // Put at the front, so the missing ticket is the first reason read, ahead of those change_of
    // has already added.
    if (!p && !o)
        reasons.insert(
            reasons.begin(),
            ticket ? "There is no open position or pending order " + ticket_text(*ticket) + "."
                   : std::string("The change needs the ticket of a position or order."));
    // The last branch makes a temporary, so the whole expression yields a copy, and binding it to
    // a const reference keeps that copy alive to the end of the function. The name is empty when
    // neither a position nor an order was found.
    const std::string& symbol = p ? p->symbol : o ? o->symbol : std::string();
    const SymbolSpec* spec = find_symbol(d.symbols, symbol);
    if ((p || o) && !spec) reasons.push_back(symbol + " is not a market on this desk.");
    std::string action = change_action(spec, ticket.value_or(0), c);
    Decision dec;
    if (reasons.empty()) {
        const Quote* q = quote_of(d, symbol);
        if (p) {
            // A position can be changed before any quote has come: its own last price then stands
            // for both sides of the market. A pending order has no such price, so its change is
            // refused until there is a quote.
            Quote here = q ? *q : Quote{p->price, p->price, d.clock_ms};
            dec = check_position_change(view_of(d), *spec, here, *p, c);
        } else if (!q) {
            dec.reasons.push_back("There is no price for " + symbol +
                                  " yet: wait for the first quote.");
        } else {
            dec = check_order_change(view_of(d), *spec, *q, *o, c);
        }
        reasons = dec.reasons;
        // Asked only once the change has passed its checks, so no proposal is made of a change
        // already known to be invalid. If it returns true, the log entry and reply exist and the
        // code below must not run.
        if (reasons.empty() && p && change_waits(d, cmd, *p, "modify", action, fx)) return;
        if (reasons.empty() && o &&
            change_waits(
                d, cmd,
                Touched{o->ticket, o->requester, o->symbol, o->side, o->volume, o->sl, o->tp},
                "modify", action, fx))
            return;
    }
    log_decision(d, c.requester, action, reasons, ticket);
    fx.changed = true;
    if (!reasons.empty()) {
        fx.reply = refused(reasons);
        return;
    }
    json reply = {
        {"ok", true}, {"decision", "approved"}, {"ticket", *ticket}, {"reasons", json::array()}};
    if (d.broker) {
        // The terminal moves the levels; the next sync shows them.
        json change = {{"action", "modify"}, {"ticket", *ticket}};
        // Only fields that were sent go out: null tells of a removal, and a member left out means
        // no change. Price goes along for pending orders only.
        auto put = [&](const NumberField& f, const char* key) {
            if (f.present) change[key] = f.is_null ? json(nullptr) : json(f.value);
        };
        put(c.sl, "sl");
        put(c.tp, "tp");
        if (o) put(c.price, "price");
        if (p) {
            const std::optional<double> sl = changed_value(c.sl, p->sl);
            // risk0 is set once, by the first stop on the losing side of the entry, and later
            // moves of the stop leave it alone. A buy entered at 100 with a stop at 95 gives 5,
            // above 0, and is taken; a stop at 102 gives -2 and is not. The position's own stop is
            // not touched, so the reply still shows the old levels.
            if (!p->risk0 && sl && (p->entry - *sl) * direction(p->side) > 0)
                p->risk0 = distance(*spec, p->entry, *sl);
            reply["position"] = position_json(*p);
        } else {
            reply["order"] = order_json(*o);
        }
        send_order(d, std::move(change), c.requester, "", std::nullopt, fx);
        fx.reply = std::move(reply);
        return;
    }
    if (p) {
        p->sl = changed_value(c.sl, p->sl);
        p->tp = changed_value(c.tp, p->tp);
        // Same rule as on the account desk, but tested on the stop just stored, so the two
        // assignments above have to come first.
        if (!p->risk0 && p->sl && (p->entry - *p->sl) * direction(p->side) > 0)
            p->risk0 = distance(*spec, p->entry, *p->sl);
        reply["position"] = position_json(*p);
    } else {
        // An order cannot be without a price, so if the change yields none the present price
        // stays, unlike the stop and target, which can be removed.
        o->price = changed_value(c.price, o->price).value_or(o->price);
        o->sl = changed_value(c.sl, o->sl);
        o->tp = changed_value(c.tp, o->tp);
        reply["order"] = order_json(*o);
    }
    fx.reply = std::move(reply);
}

void cmd_manage(Desk& d, const json& cmd, Effects& fx) {
    auto ticket = ticket_of(cmd);
    std::string requester = requester_of(cmd);
    Position* p = ticket ? find_position(d.account, *ticket) : nullptr;
    if (!p) {
        // A ticket that belongs to a pending order gets its own message, since a plan can be
        // attached only to a position.
        if (ticket && find_order(d.account, *ticket))
            return fail(fx, "Order " + ticket_text(*ticket) +
                                " has not filled yet; send its plan when it is a position.");
        return fail(fx, ticket ? "There is no open position " + ticket_text(*ticket) + "."
                               : "The plan needs the ticket of a position.");
    }
    const SymbolSpec* spec = find_symbol(d.symbols, p->symbol);
    if (!spec) return fail(fx, p->symbol + " is not a market on this desk.");
    std::string action = "plan " + ticket_text(p->ticket);
    std::vector<std::string> reasons;
    PlanRead read = read_plan(cmd, *p, *spec);
    if (!read.ok) reasons.push_back(read.error);
    if (read.clear) action += " cleared";
    // The plan is read before the sender's level is asked, so only a plan that reads can wait as a
    // proposal.
    if (reasons.empty() && change_waits(d, cmd, *p, "manage", action, fx)) return;
    log_decision(d, requester, action, reasons, p->ticket);
    fx.changed = true;
    if (!reasons.empty()) {
        fx.reply = refused(reasons);
        return;
    }
    if (read.clear) {
        p->manage.reset();
    } else {
        // Who set the plan and when are stamped here, over whatever read_plan left in these
        // members.
        read.plan.by = requester;
        read.plan.set_ms = desk_now(d);
        p->manage = std::move(read.plan);
    }
    fx.reply = {{"ok", true},
                {"decision", "approved"},
                {"ticket", p->ticket},
                {"reasons", json::array()},
                {"manage", p->manage ? plan_json(*p->manage) : json(nullptr)}};
}

void cmd_reverse(Desk& d, const json& cmd, Effects& fx) {
    auto ticket = ticket_of(cmd);
    int index = ticket ? position_index(d.account, *ticket) : -1;
    if (index < 0)
        return fail(fx, ticket ? "There is no open position " + ticket_text(*ticket) + "."
                               : "The reverse needs the ticket of a position.");
    OrderRequest o;
    // This and the market check come before the close, so a command that fails on either leaves
    // the old position untouched.
    if (!price_field(cmd, "sl", o.sl))
        return fail(fx, "The new side's stop must be a price above 0, or null.");
    const Position& p = d.account.positions[static_cast<std::size_t>(index)];
    if (!find_symbol(d.symbols, p.symbol))
        return fail(fx, p.symbol + " is not a market on this desk.");
    // Symbol, side, volume and comment are copied out of p now; after the close the reference may
    // no longer point at this position. The kind stays empty, so the new side opens at market, and
    // the old target is not carried over.
    o.symbol = p.symbol;
    o.side = opposite(p.side);
    o.volume = p.volume;
    std::string comment = p.comment;
    log_decision(d, "human", "reverse " + ticket_text(p.ticket) + ": close", {}, p.ticket);
    // The close comes first and is not undone. If place_order then refuses the new side, the
    // position is still closed, which is why the reply carries `closed` and `opened` separately
    // and takes its `ok` from the opening half.
    ClosedTrade t = close_at_market(d, static_cast<std::size_t>(index), p.volume, "reverse", fx);
    json closed = {{"ok", true},      {"ticket", t.ticket}, {"volume", t.volume},
                   {"price", t.exit}, {"pnl", t.pnl},       {"whole", true}};
    json opened = place_order(d, o, comment, std::nullopt, fx);
    json reply = {{"ok", opened["ok"]},
                  {"closed", closed},
                  {"opened", opened},
                  {"decision", opened["decision"]},
                  {"reasons", opened["reasons"]}};
    if (opened.contains("ticket")) reply["ticket"] = opened["ticket"];
    if (opened.contains("error")) reply["error"] = opened["error"];
    fx.reply = std::move(reply);
}

void cmd_cancel(Desk& d, const json& cmd, Effects& fx) {
    auto ticket = ticket_of(cmd);
    auto& orders = d.account.orders;
    // Without a ticket the loop does not run and the failure below answers. Erasing invalidates
    // the iterator, so the function returns right after the first match instead of going on.
    for (auto it = orders.begin(); ticket && it != orders.end(); ++it) {
        if (it->ticket != *ticket) continue;
        orders.erase(it);
        log_decision(d, requester_of(cmd), "cancel " + ticket_text(*ticket), {}, *ticket);
        fx.changed = true;
        fx.reply = {{"ok", true}, {"ticket", *ticket}};
        return;
    }
    fail(fx, ticket ? "There is no pending order " + ticket_text(*ticket) + "."
                    : "The cancel needs the ticket of a pending order.");
}

void cmd_stop_all(Desk& d, const json& cmd, Effects& fx) {
    std::size_t closed = 0;
    // The front position is taken each round, so the loop ends only if a close of the full volume
    // takes that position out of the list.
    while (!d.account.positions.empty()) {
        close_at_market(d, 0, d.account.positions.front().volume, "stop_all", fx);
        ++closed;
    }
    // Counted before the list is cleared, as the reply needs the number.
    std::size_t cancelled = d.account.orders.size();
    d.account.orders.clear();
    d.kill = true;
    pause_all_rigs(d);
    log_decision(d, requester_of(cmd, "by"), "stop all", {}, std::nullopt);
    fx.changed = true;
    fx.reply = {{"ok", true}, {"closed", closed}, {"cancelled", cancelled}, {"kill", true}};
}

void cmd_resume(Desk& d, const json& cmd, Effects& fx) {
    std::string by = requester_of(cmd, "by");
    fx.changed = true;
    // A refused attempt to resume is logged with its sender and leaves the kill switch on.
    if (by != "human") {
        std::string why = "Only you can resume after Stop all.";
        log_decision(d, by, "resume", {why}, std::nullopt);
        fx.reply = refused({why});
        return;
    }
    d.kill = false;
    log_decision(d, by, "resume", {}, std::nullopt);
    fx.reply = {{"ok", true}, {"kill", false}};
}

void cmd_limits(Desk& d, const json& cmd, Effects& fx) {
    if (auto why = apply_limits(d.limits, cmd)) return fail(fx, *why);
    fx.changed = true;
    fx.reply = {{"ok", true}, {"limits", limits_json(d.limits)}};
}

void cmd_calendar(Desk& d, const json& cmd, Effects& fx) {
    auto list = cmd.find("events");
    if (list == cmd.end() || !list->is_array())
        return fail(fx, "The calendar needs a list of events.");
    if (list->size() > 1000) return fail(fx, "The calendar holds at most 1000 events.");
    std::vector<CalendarEvent> events;
    // Read into a separate list first, so one faulty event keeps the whole previous calendar. A
    // name must still have text after cleaning, and fractions of a second are cut off: 1700.9
    // becomes 1700.
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& e = (*list)[i];
        auto name = text_field(e, "name");
        NumberField time = number_field(e, "time");
        if (!name || clean_text(*name, 120).empty() || !time.present || time.is_null || time.bad ||
            time.value < 0 || time.value > 1e13)
            return fail(fx, "Calendar event " + std::to_string(i + 1) +
                                " needs a name and a time in seconds since 1970.");
        events.push_back({clean_text(*name, 120), static_cast<std::int64_t>(time.value)});
    }
    d.calendar = std::move(events);
    // Has to follow the assignment, so that the rigs get the new calendar and not the old one.
    calendar_to_rigs(d);
    fx.reply = {{"ok", true}, {"events", d.calendar.size()}};
}

void cmd_reset(Desk& d, const json& cmd, Effects& fx) {
    NumberField b = number_field(cmd, "balance");
    // A balance in the command applies to this reset only: d.start_balance is not changed, so a
    // later reset without one goes back to it. Symbols and quotes are kept; the account, log,
    // limits, calendar, rigs, levels, proposals and triggers all start over.
    double balance = d.start_balance;
    if (b.present && !b.is_null) {
        if (b.bad || b.value <= 0 || b.value > 1e12)
            return fail(fx, "The starting balance must be a number above 0.");
        balance = b.value;
    }
    d.account = new_account(balance, desk_now(d));
    d.kill = false;
    d.log.clear();
    d.mark = JournalMark{0, 0, true};
    d.limits = Limits{};
    d.calendar.clear();
    end_all_rigs(d);
    d.autonomy = Autonomy{};
    d.proposals.clear();
    d.triggers.clear();
    fx.changed = true;
    fx.reply = {{"ok", true}, {"balance", balance}};
}

}  // namespace

json reasons_json(const std::vector<std::string>& reasons) {
    json out = json::array();
    for (const auto& r : reasons)
        out.push_back({{"text", r}});
    return out;
}

// Carries the reasons twice: as a list of objects, and as one sentence run in `error`, so a reader
// that knows only `ok` and `error` still gets the full text. It only builds the reply; logging is
// up to the caller.
json refused(const std::vector<std::string>& reasons) {
    return {{"ok", false},
            {"decision", "rejected"},
            {"reasons", reasons_json(reasons)},
            {"error", joined(reasons)}};
}

// `s` may be null, for an order on an unknown market; volume and prices then use the plain number
// form.
std::string order_action(const SymbolSpec* s, const OrderRequest& o) {
    std::string a = side_name(o.side);
    if (o.kind) a += std::string(" ") + kind_name(*o.kind);
    a += " " + (s ? format_volume(*s, o.volume) : plain_number(o.volume)) + " " + o.symbol;
    a += o.kind && o.price ? " at " + price_text(s, *o.price) : std::string(" at market");
    if (o.sl) a += ", stop " + price_text(s, *o.sl);
    if (o.tp) a += ", target " + price_text(s, *o.tp);
    return a;
}

// The pointer leads into d.quotes, so it must not be kept once that entry may be removed.
const Quote* quote_of(const Desk& d, const std::string& symbol) {
    auto it = d.quotes.find(symbol);
    return it == d.quotes.end() ? nullptr : &it->second;
}

// The table is built on the first call and kept. An unknown name gives nullptr, which the caller
// must test before calling.
Handler find_handler(const std::string& cmd) {
    static const std::unordered_map<std::string, Handler> table = {
        {"symbols", cmd_symbols},
        {"restore", cmd_restore},
        {"state", cmd_state},
        {"quote", cmd_quote},
        {"history", cmd_history},
        {"order", cmd_order},
        {"close", cmd_close},
        {"close_all", cmd_close_all},
        {"modify", cmd_modify},
        {"manage", cmd_manage},
        {"reverse", cmd_reverse},
        {"cancel", cmd_cancel},
        {"stop_all", cmd_stop_all},
        {"resume", cmd_resume},
        {"limits", cmd_limits},
        {"calendar", cmd_calendar},
        {"reset", cmd_reset},
        {"agent_level", cmd_agent_level},
        {"worker_level", cmd_worker_level},
        {"arm", cmd_arm},
        {"disarm", cmd_disarm},
        {"bot_event", cmd_bot_event},
        {"bot_start", cmd_bot_start},
        {"bot_restart", cmd_bot_restart},
        {"bot_stop", cmd_bot_stop},
        {"bot_pause", cmd_bot_pause},
        {"bot_level", cmd_bot_level},
        {"confirm", cmd_confirm},
        {"dismiss", cmd_dismiss},
    };
    auto it = table.find(cmd);
    return it == table.end() ? nullptr : it->second;
}

// The result follows from the reasons alone: an empty list means approved, any reason means
// rejected. A proposal needs log_entry directly, since it has reasons without being rejected.
void log_decision(Desk& d, const std::string& requester, std::string action,
                  const std::vector<std::string>& reasons, std::optional<std::int64_t> ticket) {
    log_entry(d, requester, std::move(action), reasons.empty() ? "approved" : "rejected", reasons,
              ticket);
}

void log_entry(Desk& d, const std::string& requester, std::string action, const std::string& result,
               const std::vector<std::string>& reasons, std::optional<std::int64_t> ticket) {
    LogEntry e;
    e.at_ms = desk_now(d);
    e.requester = requester;
    e.action = std::move(action);
    e.result = result;
    e.reasons = reasons;
    e.ticket = ticket;
    // Newest first, so going over the limit drops the oldest entry at the back. log_new stops at
    // the same limit, because there can be no more new entries than the log still holds.
    d.log.push_front(std::move(e));
    if (d.log.size() > kLogKept) d.log.pop_back();
    d.mark.log_new = std::min(d.mark.log_new + 1, kLogKept);
}

void opened_event(Effects& fx, const Position& p) {
    fx.events.push_back({{"ev", "opened"}, {"position", position_json(p)}});
}

void closed_event(Effects& fx, const ClosedTrade& t) {
    fx.events.push_back({{"ev", "closed"}, {"deal", trade_json(t)}});
}

// Returns the reply instead of setting it, so that cmd_reverse can embed it in its own. The
// order's fields are expected to be valid already: a limit or stop order must have its price,
// which is dereferenced below without a test.
json place_order(Desk& d, const OrderRequest& o, const std::string& comment,
                 std::optional<std::int64_t> expires_ms, Effects& fx) {
    const SymbolSpec* spec = find_symbol(d.symbols, o.symbol);
    const Quote* quote = quote_of(d, o.symbol);
    Decision dec = check_order(view_of(d, o.requester), spec, quote, o);
    std::string action = order_action(spec, o);
    fx.changed = true;
    // From here on spec and quote are dereferenced without a test, so an approval by check_order
    // has to imply that both exist.
    if (!dec.approved()) {
        log_decision(d, o.requester, action, dec.reasons, std::nullopt);
        return refused(dec.reasons);
    }
    Verdict v = order_verdict(d, o, *spec, dec);
    if (v.kind == Verdict::refuse) {
        log_decision(d, o.requester, action, v.reasons, std::nullopt);
        return refused(v.reasons);
    }
    if (v.kind == Verdict::propose) {
        // The proposal holds the volume the gate settled on, not the one asked for.
        Proposal p =
            waiting(o.requester, "order", action, o.symbol, o.side, dec.volume, o.sl, o.tp, v);
        if (o.sl) p.risk = risk_at_stop(*spec, o.side, dec.entry, *o.sl, dec.volume);
        // The command is put together from the order's parts, as callers such as cmd_reverse have
        // no "order" command to hand over. Price and expiry are added only for a limit or stop
        // order.
        json c = {{"cmd", "order"},       {"symbol", o.symbol},      {"side", side_name(o.side)},
                  {"volume", dec.volume}, {"sl", opt_price(o.sl)},   {"tp", opt_price(o.tp)},
                  {"comment", comment},   {"requester", o.requester}};
        if (o.kind) {
            c["kind"] = kind_name(*o.kind);
            c["price"] = *o.price;
            if (expires_ms) c["expires_ms"] = *expires_ms;
        }
        p.command = std::move(c);
        log_entry(d, o.requester, action, "proposal", v.reasons, std::nullopt);
        return propose(d, std::move(p), fx);
    }
    // Counted after the refusal and proposal exits, so only an approved order uses up a sender's
    // trade; the human's own are not counted here.
    if (o.requester != "human") count_trade(d, o.requester);
    if (d.broker) {
        // The trade counts for the day when it is sent, not when it fills. The log entry and the
        // reply have no ticket, and `filled` is false even for a market order, because the
        // terminal's result is still to come; `price` is the entry the gate worked with.
        d.account.trades_today++;
        log_decision(d, o.requester, action, {}, std::nullopt);
        json order = {{"symbol", o.symbol},
                      {"side", side_name(o.side)},
                      {"kind", o.kind ? kind_name(*o.kind) : "market"},
                      {"volume", dec.volume},
                      {"sl", opt_price(o.sl)},
                      {"tp", opt_price(o.tp)},
                      {"comment", comment}};
        if (o.kind) order["price"] = *o.price;
        send_order(d, std::move(order), o.requester, comment, o.sl, fx);
        return {{"ok", true},
                {"decision", "approved"},
                {"reasons", json::array()},
                {"volume", dec.volume},
                {"price", dec.entry},
                {"kind", o.kind ? kind_name(*o.kind) : "market"},
                {"filled", false}};
    }
    // Taken only after approval, so refusals and proposals use up no ticket. Position and pending
    // order draw from the same counter, which lets cmd_modify look a ticket up in either list.
    std::int64_t ticket = d.account.next_ticket++;
    std::int64_t now = desk_now(d);
    d.account.trades_today++;
    log_decision(d, o.requester, action, {}, ticket);
    json reply = {{"ok", true},           {"decision", "approved"},
                  {"ticket", ticket},     {"reasons", json::array()},
                  {"volume", dec.volume}, {"price", dec.entry}};
    if (!o.kind) {
        Position& p = open_position(d.account, ticket, *spec, o.side, dec.volume, dec.entry, o.sl,
                                    o.tp, now, o.requester, comment);
        // Marked before the event goes out, so that "opened" shows the position at the current
        // quote.
        mark_position(p, *spec, *quote);
        opened_event(fx, p);
        reply["kind"] = "market";
        reply["filled"] = true;
        return reply;
    }
    PendingOrder po;
    po.ticket = ticket;
    po.symbol = o.symbol;
    po.side = o.side;
    po.kind = *o.kind;
    po.volume = dec.volume;
    po.price = *o.price;
    po.sl = o.sl;
    po.tp = o.tp;
    po.placed_ms = now;
    po.expires_ms = expires_ms;
    po.requester = o.requester;
    po.comment = comment;
    d.account.orders.push_back(std::move(po));
    reply["kind"] = kind_name(*o.kind);
    reply["filled"] = false;
    return reply;
}

// `index` must be valid, and callers must treat references into the positions list as stale
// afterwards. A missing quote or market does not stop the close: the position's last price and a
// default spec stand in, which cmd_close_all and cmd_stop_all rely on, as they test for neither.
ClosedTrade close_at_market(Desk& d, std::size_t index, double volume, const std::string& reason,
                            Effects& fx) {
    Position& p = d.account.positions[index];
    const SymbolSpec* spec = find_symbol(d.symbols, p.symbol);
    const Quote* q = quote_of(d, p.symbol);
    if (q && spec) mark_position(p, *spec, *q);
    double price = q ? exit_price(p.side, *q) : p.price;
    static const SymbolSpec fallback;
    if (d.broker) {
        // The terminal closes it; the reply shows what the close is worth at the last quote.
        ClosedTrade t =
            trade_of_close(p, spec ? *spec : fallback, volume, price, desk_now(d), reason);
        // The position stays in the account here; `closing` notes when its close was sent. No
        // "closed" event goes out on this path, and the returned trade is an estimate at the last
        // quote.
        d.broker->closing[p.ticket] = desk_now(d);
        send_order(d, {{"action", "close"}, {"ticket", p.ticket}, {"volume", volume}}, p.requester,
                   "", std::nullopt, fx);
        fx.changed = true;
        return t;
    }
    // p is not used after this call, since the close may have removed its element. The event and
    // the return value both come from the trade.
    ClosedTrade t =
        close_volume(d.account, index, spec ? *spec : fallback, volume, price, desk_now(d), reason);
    closed_event(fx, t);
    fx.changed = true;
    return t;
}

}  // namespace tovik::desk
