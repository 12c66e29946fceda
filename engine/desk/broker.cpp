/*
 * Runs a desk whose account lives in a MetaTrader 5 terminal: orders leave as signed events, and
 * the terminal's answers and syncs come back as commands. send_order files each order in sent
 * under its nonce; cmd_sent or a later cmd_sync matches that nonce, remember keeps the order's
 * details in notes by ticket, and settle ends the wait. A sync replaces the lists of positions,
 * orders and history, so what the terminal does not report survives only in notes. Symbol specs
 * have to be loaded before a sync can work out first risk, MAE and MFE. The handlers dereference
 * d.broker, which new_broker_desk sets.
 */
#include "desk/broker.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/time.hpp"
#include "desk/state.hpp"

namespace tovik::desk {

namespace {

// An unsettled order becomes "rejected" once answered syncs have gone this long without it.
constexpr std::int64_t kUnknownSettleMs = 5000;
// A close that left this long ago no longer holds its position's plan back.
constexpr std::int64_t kClosingHoldMs = 2000;

// Takes JSON integers only, so 5.0 gives nothing. The unsigned case is capped because a value
// above the signed 64-bit range, about 9.22e18, would turn negative in the conversion.
std::optional<std::int64_t> whole(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > 9'000'000'000'000'000'000ULL)
        return std::nullopt;
    return it->get<std::int64_t>();
}

// Missing, null and unreadable all become 0, so a caller that must tell them apart has to use
// number_field itself.
double num(const json& o, const char* key) {
    NumberField f = number_field(o, key);
    return f.present && !f.is_null && !f.bad ? f.value : 0;
}

// A level of the terminal: 0 or null means none.
std::optional<double> level(const json& o, const char* key) {
    NumberField f = number_field(o, key);
    if (!f.present || f.is_null || f.bad || f.value <= 0) return std::nullopt;
    return f.value;
}

std::string text(const json& o, const char* key, std::size_t max) {
    return clean_text(text_field(o, key).value_or(""), max);
}

// Entries that were never sent have no nonce and match nothing. The pointer is meant for use at
// once, before the log changes again.
LogEntry* log_of_nonce(Desk& d, std::int64_t nonce) {
    for (auto& e : d.log)
        if (e.nonce == nonce) return &e;
    return nullptr;
}

std::optional<double> first_risk(const SymbolSpec* s, Side side, double entry,
                                 std::optional<double> sl) {
    // The same rule as open_position: a sell at 1.2000 with its stop at 1.2050 gives 0.0050, while
    // a stop at the entry or on the winning side gives nothing.
    if (!s || !sl || (entry - *sl) * direction(side) <= 0) return std::nullopt;
    return distance(*s, entry, *sl);
}

// The terminal's word on an order the desk sent: approved with its ticket, or refused.
void settle(Desk& d, std::int64_t nonce, bool ok, std::optional<std::int64_t> ticket,
            const std::string& why) {
    BrokerLink& b = *d.broker;
    auto it = b.sent.find(nonce);
    LogEntry* e = log_of_nonce(d, nonce);
    // A refusal whose log entry can no longer be found is logged anew from the sent record, so the
    // user still learns of it. A success without an entry adds nothing to the log.
    if (!e && !ok && it != b.sent.end()) {
        log_decision(d, it->second.requester, it->second.action, {why}, std::nullopt);
        d.log.front().nonce = nonce;
        e = &d.log.front();
    }
    if (e) {
        e->result = ok ? "approved" : "rejected";
        e->reasons = ok ? std::vector<std::string>{} : std::vector<std::string>{why};
        // Without a ticket in the answer, the one already on the entry stays.
        if (ticket) e->ticket = ticket;
    }
    // Comes last because the new log entry above reads the record. Callers that hold a reference
    // into sent must be done with it before they call settle, which is why remember runs first
    // everywhere.
    if (it != b.sent.end()) b.sent.erase(it);
}

void remember(Desk& d, const SentOrder& s, std::int64_t ticket, const std::string& symbol,
              Side side, double entry, double volume) {
    // Fills blanks only: the first report of a ticket sets its requester, risk and volume, and
    // later reports leave them alone. The lookup creates the note when there is none.
    PositionNotes& n = d.broker->notes[ticket];
    if (n.requester.empty()) n.requester = s.requester;
    if (!n.risk0) n.risk0 = first_risk(find_symbol(d.symbols, symbol), side, entry, s.sl);
    if (n.vol0 <= 0) n.vol0 = volume;
}

std::optional<Side> side_of(const json& o) {
    auto t = text_field(o, "side");
    if (t == "buy") return Side::buy;
    if (t == "sell") return Side::sell;
    return std::nullopt;
}

// ---- host-made commands of an account desk

void cmd_broker_symbols(Desk& d, const json& cmd, Effects& fx) {
    // All or nothing: specs and untradable names are gathered in locals and moved into the desk
    // only after each symbol has parsed, so one bad entry leaves the old list in force.
    auto it = cmd.find("symbols");
    if (it == cmd.end() || !it->is_array()) {
        fx.reply = {{"ok", false}, {"error", "The symbols command needs a list of symbols."}};
        return;
    }
    std::vector<SymbolSpec> specs;
    std::set<std::string> untradable;
    json notes = json::array();
    for (std::size_t i = 0; i < it->size(); ++i) {
        json spec = (*it)[i];
        bool limits = spec.is_object();
        for (const char* key : {"volume_min", "volume_max", "volume_step"}) {
            // A spec without, say, volume_step gets 1 there so that the missing limit alone does
            // not stop it from parsing. The flag remembers that the number is not the broker's.
            if (spec.is_object() && (!spec.contains(key) || spec[key].is_null())) {
                spec[key] = 1;  // stands in for the limits the broker did not give
                limits = false;
            }
        }
        std::string why;
        auto parsed = parse_symbol_spec(spec, &why);
        if (!parsed) {
            fx.reply = {
                {"ok", false},
                {"error", "Symbol " + std::to_string(i + 1) + " does not read: " + why + "."}};
            return;
        }
        // The symbol still gets its spec, so positions in it can be valued, but its name goes on
        // the untradable list and the reply says why.
        if (!limits) {
            untradable.insert(parsed->name);
            notes.push_back(parsed->name +
                            " cannot be traded here: the broker gave no volume limits for it.");
        }
        specs.push_back(*parsed);
    }
    d.symbols = std::move(specs);
    d.broker->untradable = std::move(untradable);
    // Counts d.symbols, since specs has been moved from by now.
    fx.reply = {{"ok", true}, {"symbols", d.symbols.size()}};
    if (!notes.empty()) fx.reply["notes"] = std::move(notes);
}

void cmd_broker_label(Desk& d, const json& cmd, Effects& fx) {
    auto label = text_field(cmd, "label");
    // Null lets broker_state fall back to "MT5 " and the login.
    d.broker->label = label ? json(clean_text(*label, 120)) : json(nullptr);
    // Before the first sync there is no account picture to show, so a label alone reports no
    // change.
    fx.changed = d.broker->synced;
    fx.reply = {{"ok", true}};
}

Position position_of(Desk& d, const json& item) {
    // Starts from the terminal's figures and then lays the desk's own notes over them. Fields that
    // do not read fall back to 0, empty text or buy.
    Position p;
    p.ticket = whole(item, "ticket").value_or(0);
    p.symbol = text(item, "symbol", 64);
    p.side = side_of(item).value_or(Side::buy);
    p.volume = num(item, "volume");
    p.entry = num(item, "price_open");
    p.price = num(item, "price_current");
    p.sl = level(item, "sl");
    p.tp = level(item, "tp");
    p.pnl = num(item, "profit");
    p.swap = num(item, "swap");
    p.open_ms = whole(item, "time_msc").value_or(0);
    p.comment = text(item, "comment", 64);
    BrokerLink& b = *d.broker;
    // A nonce still in sent proves that the order was filled, even if its answer got lost. This
    // runs before the notes are read below because remember writes the note this position needs.
    if (auto nonce = whole(item, "nonce")) {
        if (auto s = b.sent.find(*nonce); s != b.sent.end()) {
            remember(d, s->second, p.ticket, p.symbol, p.side, p.entry, p.volume);
            settle(d, *nonce, true, p.ticket, "");
        }
    }
    auto n = b.notes.find(p.ticket);
    if (n != b.notes.end()) {
        p.requester = n->second.requester;
        p.risk0 = n->second.risk0;
        p.vol0 = n->second.vol0;
        p.mae = n->second.mae;
        p.mfe = n->second.mfe;
        p.manage = n->second.manage;
    }
    if (p.requester.empty()) p.requester = "human";  // opened in the terminal itself
    // With no note of the first fill, the volume seen now becomes the base for scale-out
    // fractions. cmd_sync stores it in the notes next time, so later partial closes do not shift
    // it.
    if (p.vol0 <= 0) p.vol0 = p.volume;
    // The stop seen now stands in for the first one when no risk is on record. Once found, the
    // figure is carried in the notes and does not follow later moves of the stop.
    if (!p.risk0) p.risk0 = first_risk(find_symbol(d.symbols, p.symbol), p.side, p.entry, p.sl);
    if (const SymbolSpec* s = find_symbol(d.symbols, p.symbol)) {
        auto q = d.quotes.find(p.symbol);
        if (q != d.quotes.end()) {
            // Widens MAE and MFE at the last quote; the P/L stays the terminal's.
            const double pnl = p.pnl, price = p.price;
            mark_position(p, *s, q->second);
            p.pnl = pnl;
            p.price = price;
        }
    }
    return p;
}

PendingOrder order_of(Desk& d, const json& item) {
    PendingOrder o;
    o.ticket = whole(item, "ticket").value_or(0);
    o.symbol = text(item, "symbol", 64);
    o.side = side_of(item).value_or(Side::buy);
    // Anything other than "stop" is taken as a limit order.
    o.kind = text_field(item, "kind") == "stop" ? OrderKind::stop : OrderKind::limit;
    o.volume = num(item, "volume");
    o.price = num(item, "price");
    o.sl = level(item, "sl");
    o.tp = level(item, "tp");
    o.placed_ms = whole(item, "time_msc").value_or(0);
    o.comment = text(item, "comment", 64);
    // The default for an order placed in the terminal itself; a note with a requester replaces it
    // below.
    o.requester = "human";
    BrokerLink& b = *d.broker;
    if (auto nonce = whole(item, "nonce")) {
        if (auto s = b.sent.find(*nonce); s != b.sent.end()) {
            // The position that fills from it keeps the order's ticket.
            remember(d, s->second, o.ticket, o.symbol, o.side, o.price, o.volume);
            settle(d, *nonce, true, o.ticket, "");
        }
    }
    if (auto n = b.notes.find(o.ticket); n != b.notes.end() && !n->second.requester.empty())
        o.requester = n->second.requester;
    return o;
}

std::string close_reason(const json& deal) {
    // The terminal tells only stop and target apart here, so a close the desk asked for also reads
    // as "manual".
    auto r = text_field(deal, "reason");
    if (r == "sl") return "stop";
    if (r == "tp") return "target";
    return "manual";
}

std::vector<ClosedTrade> history_of(Desk& d, const json& deals, std::vector<ClosedTrade>& fresh) {
    struct Opening {
        double price = 0;
        std::int64_t ms = 0;
    };
    // Two passes are needed because a closing deal may come before its opening in the list: the
    // first gathers openings by position and sets the closes aside, the second joins them. A
    // position closed in parts gives one trade for each closing deal.
    std::unordered_map<std::int64_t, Opening> openings;
    std::vector<const json*> outs;
    BrokerLink& b = *d.broker;
    for (const auto& deal : deals) {
        if (!deal.is_object()) continue;
        const auto position = whole(deal, "position");
        if (auto nonce = whole(deal, "nonce")) {
            // Settles orders that show up only as deals, such as a position that opened and closed
            // between two syncs.
            if (auto s = b.sent.find(*nonce); s != b.sent.end() && position) {
                auto side = side_of(deal).value_or(Side::buy);
                // A buy is closed by a sell deal, so the side of a closing deal is turned round to
                // give the position's.
                if (text_field(deal, "entry") == "out") side = opposite(side);
                remember(d, s->second, *position, text(deal, "symbol", 64), side,
                         num(deal, "price"), num(deal, "volume"));
                settle(d, *nonce, true, position, "");
            }
        }
        // A deal without a position cannot be joined to anything. Skipping it here is also what
        // lets the second pass dereference the position number without a test.
        if (!position) continue;
        if (text_field(deal, "entry") == "in")
            openings[*position] = {num(deal, "price"), whole(deal, "time_msc").value_or(0)};
        else if (text_field(deal, "entry") == "out")
            outs.push_back(&deal);
    }
    // Gives the oldest-first order the account's history keeps. Being stable, the sort leaves
    // deals with the same time in the terminal's order.
    std::stable_sort(outs.begin(), outs.end(), [](const json* a, const json* b) {
        return whole(*a, "time_msc").value_or(0) < whole(*b, "time_msc").value_or(0);
    });
    std::vector<ClosedTrade> history;
    for (const json* deal : outs) {
        ClosedTrade t;
        t.ticket = *whole(*deal, "position");
        t.symbol = text(*deal, "symbol", 64);
        t.side = opposite(side_of(*deal).value_or(Side::sell));
        t.volume = num(*deal, "volume");
        t.exit = num(*deal, "price");
        t.close_ms = whole(*deal, "time_msc").value_or(0);
        t.pnl = num(*deal, "profit");
        t.reason = close_reason(*deal);
        t.comment = text(*deal, "comment", 64);
        t.requester = "human";
        if (auto o = openings.find(t.ticket); o != openings.end()) {
            t.entry = o->second.price;
            t.open_ms = o->second.ms;
        }
        if (auto n = b.notes.find(t.ticket); n != b.notes.end()) {
            if (!n->second.requester.empty()) t.requester = n->second.requester;
            t.risk0 = n->second.risk0;
            t.mae = n->second.mae;
            t.mfe = n->second.mfe;
        }
        // A buy from 100 to 110 with a first risk of 5 gives 2. With no risk, or a risk of 0, r
        // stays empty.
        if (t.risk0 && *t.risk0 > 0) t.r = (t.exit - t.entry) * direction(t.side) / *t.risk0;
        const std::int64_t deal_ticket = whole(*deal, "ticket").value_or(0);
        // The insert must come before the test of synced: the first sync then marks all old deals
        // as seen without announcing them, and later syncs report only deals not met before.
        if (b.deals_seen.insert(deal_ticket).second && b.synced) fresh.push_back(t);
        history.push_back(std::move(t));
    }
    return history;
}

void cmd_sync(Desk& d, const json& cmd, Effects& fx) {
    BrokerLink& b = *d.broker;
    const std::int64_t now = desk_now(d);
    if (auto s = cmd.find("status"); s != cmd.end() && s->is_object()) b.status = *s;
    // An account object that carries an error is passed over, so the last good reading stays in
    // use.
    if (auto a = cmd.find("account"); a != cmd.end() && a->is_object() && !a->contains("error")) {
        b.terminal = *a;
        d.account.balance = num(*a, "balance");
    }
    // The desk's own notes of the positions as they stand, before the terminal's picture
    // replaces them.
    for (const auto& p : d.account.positions) {
        PositionNotes& n = b.notes[p.ticket];
        n.requester = p.requester;
        n.risk0 = p.risk0;
        n.vol0 = p.vol0;
        n.mae = p.mae;
        n.mfe = p.mfe;
        n.manage = p.manage;
    }
    // The tickets held before the swap, used below to tell newly opened positions from known ones.
    std::set<std::int64_t> before;
    for (const auto& p : d.account.positions)
        before.insert(p.ticket);
    // A missing list leaves the positions as they are, while an empty one clears them. Orders and
    // deals follow the same rule.
    if (auto list = cmd.find("positions"); list != cmd.end() && list->is_array()) {
        std::vector<Position> positions;
        for (const auto& item : *list)
            if (item.is_object()) positions.push_back(position_of(d, item));
        d.account.positions = std::move(positions);
        // The first sync announces nothing, since its positions may have been open long before the
        // desk started.
        for (const auto& p : d.account.positions)
            if (b.synced && !before.count(p.ticket)) opened_event(fx, p);
    }
    if (auto list = cmd.find("orders"); list != cmd.end() && list->is_array()) {
        std::vector<PendingOrder> orders;
        for (const auto& item : *list)
            if (item.is_object()) orders.push_back(order_of(d, item));
        d.account.orders = std::move(orders);
    }
    if (auto list = cmd.find("deals"); list != cmd.end() && list->is_array()) {
        std::vector<ClosedTrade> fresh;
        // Runs after the notes were saved above, so a trade that closed since the last sync still
        // gets its requester, risk, MAE and MFE.
        d.account.history = history_of(d, *list, fresh);
        for (const auto& t : fresh)
            closed_event(fx, t);
    }
    // An order that went unanswered and that the terminal has not shown for a while never
    // reached it.
    for (auto it = b.sent.begin(); it != b.sent.end();) {
        // Taken before settle, which erases the current entry and would leave the iterator
        // dangling. The loop follows the three lists so that an order this sync does show is
        // settled as approved first. Orders still waiting for an answer are not in the unknown
        // state and stay.
        const auto next = std::next(it);
        if (it->second.state == "unknown" && now - it->second.unknown_since_ms >= kUnknownSettleMs)
            settle(d, it->first, false, std::nullopt, "the terminal has no such order");
        it = next;
    }
    for (auto it = b.closing.begin(); it != b.closing.end();)
        it = now - it->second >= kClosingHoldMs ? b.closing.erase(it) : std::next(it);
    // The terminal's own equity is preferred; the sum of balance and open P/L serves until it has
    // sent one.
    const double eq = b.terminal.is_object() && b.terminal.contains("equity")
                          ? num(b.terminal, "equity")
                          : equity(d.account);
    // The first sync sets the baselines: new_broker_desk starts the account at 0, so the real
    // opening figures are known only now.
    if (!b.synced) {
        d.account.initial = d.account.balance;
        d.account.day_start = eq;
        d.account.day = utc_day(now);
    } else if (utc_day(now) != d.account.day) {
        // On a new UTC day the daily loss base and the trade count start again from this sync's
        // equity.
        d.account.day = utc_day(now);
        d.account.day_start = eq;
        d.account.trades_today = 0;
    }
    // Set only now, because the event checks and the baseline above depend on it being false
    // during the first sync.
    b.synced = true;
    const std::string state = desk_state(d).dump();
    // Compares the whole state as text, so a sync that brings nothing new reports no change.
    // Events force one even when the text is equal.
    fx.changed = state != b.last_state || !fx.events.empty();
    b.last_state = state;
    fx.reply = {{"ok", true}};
}

void cmd_sent(Desk& d, const json& cmd, Effects& fx) {
    auto nonce = whole(cmd, "nonce");
    auto r = cmd.find("result");
    // An answer ends in one of three ways: accepted, unknown or refused. Anything not plainly
    // marked accepted or unknown counts as refused.
    if (!nonce || r == cmd.end() || !r->is_object()) {
        fx.reply = {{"ok", false}, {"error", "The sent line needs a nonce and a result."}};
        return;
    }
    BrokerLink& b = *d.broker;
    const json& result = *r;
    fx.changed = true;
    fx.reply = {{"ok", true}};
    if (result.value("ok", json()) == json(true)) {
        auto ticket = whole(result, "order");
        auto it = b.sent.find(*nonce);
        // Only an order that opens something gets a note here. A change or close has no new ticket
        // to describe.
        if (it != b.sent.end() && it->second.opens && ticket) {
            const SentOrder& o = it->second;
            NumberField price = number_field(result, "price");
            remember(d, o, *ticket, o.symbol, o.side, price.bad ? 0 : price.value,
                     num(result, "volume"));
        }
        settle(d, *nonce, true, ticket, "");
        return;
    }
    if (result.value("unknown", json()) == json(true)) {
        // The terminal may have filled it: the sync says which.
        auto s = b.sent.find(*nonce);
        if (s != b.sent.end()) {
            // The record stays in sent, so a sync that shows the nonce can still approve the
            // order. If none does, cmd_sync rejects it once the waiting time from this moment has
            // passed.
            s->second.state = "unknown";
            s->second.unknown_since_ms = desk_now(d);
        }
        if (LogEntry* e = log_of_nonce(d, *nonce)) {
            e->result = "unknown";
            e->reasons = {"no answer from the terminal"};
        }
        return;
    }
    // The reason comes from the refused text, then from the terminal's comment, and this wording
    // is left when both are missing or empty.
    std::string why = "refused by the terminal";
    if (auto t = text_field(result, "refused"); t && !t->empty())
        why = *t;
    else if (auto c = text_field(result, "comment"); c && !c->empty())
        why = *c;
    settle(d, *nonce, false, std::nullopt, clean_text(why, 200));
}

// ---- trading actions of an account desk

std::optional<std::int64_t> ticket_field(const json& cmd) {
    // The cap of 9e15 lies below 2^53, about 9.007e15, up to which a double holds each whole
    // number exactly, so the cast gives the ticket as sent.
    NumberField f = number_field(cmd, "ticket");
    if (!f.present || f.is_null || f.bad || f.value < 1 || f.value > 9e15 ||
        std::floor(f.value) != f.value)
        return std::nullopt;
    return static_cast<std::int64_t>(f.value);
}

void cmd_broker_close_all(Desk& d, const json& cmd, Effects& fx) {
    std::vector<std::int64_t> tickets;
    auto list = cmd.find("tickets");
    auto symbol = text_field(cmd, "symbol");
    // A list of tickets takes precedence over a symbol; with neither, all open positions are
    // meant. Listed tickets that are not open are dropped without an error.
    if (list != cmd.end() && !list->is_null()) {
        if (!list->is_array()) {
            fx.reply = {{"ok", false}, {"error", "The tickets to close must be a list."}};
            return;
        }
        for (const auto& t : *list)
            if (t.is_number_integer() && find_position(d.account, t.get<std::int64_t>()))
                tickets.push_back(t.get<std::int64_t>());
    } else {
        for (const auto& p : d.account.positions)
            if (!symbol || p.symbol == *symbol) tickets.push_back(p.ticket);
    }
    std::string action = "close all";
    if (symbol && (list == cmd.end() || list->is_null())) action += " " + clean_text(*symbol, 64);
    action += ": " + std::to_string(tickets.size()) + " sent";
    log_decision(d, requester_of(cmd, "requester"), action, {}, std::nullopt);
    fx.changed = true;
    // With nothing to close the decision is still logged, but no line goes to the terminal.
    if (!tickets.empty()) {
        for (auto t : tickets)
            d.broker->closing[t] = desk_now(d);
        send_line(fx, {{"close_many", tickets}});
    }
    // The count is of closes asked for. The positions stay in the account until a sync no longer
    // lists them.
    fx.reply = {{"ok", true}, {"closed", tickets.size()}, {"tickets", tickets}};
}

void cmd_broker_stop_all(Desk& d, const json& cmd, Effects& fx) {
    // Counts come from the last sync. Neither list is emptied here: the terminal does the closing
    // and the next sync shows the result.
    const std::size_t positions = d.account.positions.size();
    const std::size_t orders = d.account.orders.size();
    for (const auto& p : d.account.positions)
        d.broker->closing[p.ticket] = desk_now(d);
    // The kill flag stays set after this command; nothing in the handlers here clears it.
    d.kill = true;
    log_decision(d, requester_of(cmd, "by"), "stop all", {}, std::nullopt);
    send_line(fx, {{"flatten", true}});
    fx.changed = true;
    fx.reply = {{"ok", true}, {"closed", positions}, {"cancelled", orders}, {"kill", true}};
}

void cmd_broker_cancel(Desk& d, const json& cmd, Effects& fx) {
    auto ticket = ticket_field(cmd);
    // Checked against the orders of the last sync, so one placed in the terminal since then is not
    // found yet.
    if (!ticket || !find_order(d.account, *ticket)) {
        fx.reply = {{"ok", false},
                    {"error", ticket ? "There is no pending order " + ticket_text(*ticket) + "."
                                     : "The cancel needs the ticket of a pending order."}};
        return;
    }
    log_decision(d, requester_of(cmd, "requester"), "cancel " + ticket_text(*ticket), {}, *ticket);
    send_line(fx, {{"cancel", *ticket}});
    // The order stays listed until a sync arrives without it.
    fx.changed = true;
    fx.reply = {{"ok", true}, {"ticket", *ticket}};
}

void cmd_broker_restore(Desk&, const json&, Effects& fx) {
    // Nothing is restored, because the account's contents come from the terminal. The reply is
    // still ok, so the sender need not treat it as a failure.
    fx.changed = true;
    fx.reply = {{"ok", true}, {"restored", false}};
}

void cmd_broker_reset(Desk&, const json&, Effects& fx) {
    fx.reply = {{"ok", false},
                {"error", "A live account follows its terminal; it cannot be reset here."}};
}

}  // namespace

std::optional<std::string> desk_key_bytes(const std::string& hex) {
    // Two hex digits make one byte, so 64 of them give 32 bytes. Any other length or character
    // gives nothing rather than a partial key.
    if (hex.size() != 64) return std::nullopt;
    std::string out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 64; i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "1f" is 1 * 16 + 15 = 31.
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

Desk new_broker_desk(std::uint64_t login, std::string key) {
    Desk d = new_desk(1);
    // Balance and day start at 0 as placeholders until the first sync fills them in.
    d.account = new_account(0, 0);
    d.broker = std::make_shared<BrokerLink>();
    d.broker->login = login;
    d.broker->key = std::move(key);
    // Nonces stay unique across desk runs, since the terminal refuses one it has executed.
    d.broker->next_nonce = now_ms() * 1000;
    return d;
}

std::string sign_payload(const std::string& key, const std::string& payload) {
    // The HMAC-SHA256 of the payload as lower-case hex, high half of each byte first: a byte of
    // 0xa3 is written "a3". The 32 bytes of the digest give 64 characters.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 15];
    }
    return out;
}

std::int64_t send_order(Desk& d, json order, const std::string& requester,
                        const std::string& comment, std::optional<double> sl, Effects& fx) {
    BrokerLink& b = *d.broker;
    const std::int64_t nonce = b.next_nonce++;
    // Goes in before the order is turned into text, so the signature covers the nonce too.
    order["nonce"] = nonce;
    // Dumped once, and this very text is both signed and sent; dumping again after a change would
    // no longer match the signature. Bytes that are not valid UTF-8 are replaced, since the
    // default handling would throw.
    const std::string payload = order.dump(-1, ' ', false, json::error_handler_t::replace);
    SentOrder s;
    s.requester = requester;
    s.comment = comment;
    s.sl = sl;
    s.action = d.log.empty() ? std::string("order") : d.log.front().action;
    // An order without an action member opens a position or places a pending order; one with it
    // changes something that exists. cmd_sent reads this to decide whether to write a note.
    s.opens = !order.contains("action");
    s.symbol = order.value("symbol", "");
    s.side = order.value("side", "") == "sell" ? Side::sell : Side::buy;
    // Filed before the event is queued, so that the answer finds its record.
    b.sent[nonce] = std::move(s);
    // Every caller has just logged the decision: the newest entry is this order's.
    if (!d.log.empty() && !d.log.front().nonce && d.log.front().result == "approved") {
        d.log.front().nonce = nonce;
        // Approved by the desk is not yet accepted by the terminal: "sent" holds the place until
        // settle writes the final result.
        d.log.front().result = "sent";
    }
    fx.events.push_back({{"ev", "send"},
                         {"nonce", nonce},
                         {"payload", payload},
                         {"sig", sign_payload(b.key, payload)}});
    fx.sent = nonce;
    return nonce;
}

void send_line(Effects& fx, json members) {
    // These lines carry no nonce or signature and are not filed in sent, so settle does not follow
    // them up; their effect shows in a later sync.
    members["ev"] = "send";
    fx.events.push_back(std::move(members));
}

Handler find_broker_handler(const std::string& cmd) {
    static const std::unordered_map<std::string, Handler> table = {
        {"symbols", cmd_broker_symbols},
        {"broker", cmd_broker_label},
        {"sync", cmd_sync},
        {"sent", cmd_sent},
        {"close_all", cmd_broker_close_all},
        {"stop_all", cmd_broker_stop_all},
        {"cancel", cmd_broker_cancel},
        {"restore", cmd_broker_restore},
        {"reset", cmd_broker_reset},
    };
    auto it = table.find(cmd);
    // Null tells the caller that this command has no version of its own for a live account.
    return it == table.end() ? nullptr : it->second;
}

void broker_state(const Desk& d, json& out) {
    const BrokerLink& b = *d.broker;
    const json& st = b.status;
    const json& acct = b.terminal;
    auto member = [](const json& o, const char* key) {
        // The test comes first because reading a missing key from a const JSON object is
        // undefined.
        return o.is_object() && o.contains(key) ? o[key] : json(nullptr);
    };
    out["paper"] = false;
    out["label"] = b.label.is_string() ? b.label : json("MT5 " + std::to_string(b.login));
    const json currency = member(acct, "currency");
    out["currency"] = currency.is_string() ? currency : json("USD");
    out["note"] = "Live account: the MetaTrader 5 terminal is the truth; this is its last sync.";
    // Overrides the equity already in out only when the terminal has given one.
    if (acct.is_object() && acct.contains("equity")) out["equity"] = num(acct, "equity");
    out["margin"] = {{"used", num(acct, "margin")},
                     {"free", num(acct, "margin_free")},
                     {"level", num(acct, "margin_level")},
                     {"leverage", num(acct, "leverage")}};
    const json demo = member(st, "demo");
    out["broker"] = {{"label", b.label},
                     {"login", b.login},
                     {"server", member(st, "server")},
                     {"demo", demo.is_boolean() ? demo : member(acct, "demo")},
                     {"terminal_up", member(st, "terminal_up") == json(true)},
                     {"algo_trading", member(st, "algo_trading") == json(true)},
                     {"account_match", member(st, "account_match")}};
}

}  // namespace tovik::desk
