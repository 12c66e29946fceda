/*
 * Turns a desk's account into JSON and reads a saved account back. The small writers for a
 * position, order, trade and log entry feed two forms: the saved account, with its full lists, and
 * the page's state, which shows only the tail of the history. Both grow from account_head, so a
 * field added there reaches both unless state_head erases it. desk_state builds the page's state
 * as a JSON tree, while desk_state_text writes it straight to text, splicing in pieces cached on
 * the desk and its records. restore_saved parses into locals and touches the desk only once the
 * whole input has read.
 */
#include "desk/state.hpp"

#include <cmath>

#include "desk/broker.hpp"
#include "desk/plan.hpp"
#include "desk/rigs.hpp"

namespace tovik::desk {

namespace {

// An absent value is written as null rather than left out, so the key is there either way; opt_num
// takes null back as absent.
json opt(const std::optional<double>& v) {
    return v ? json(*v) : json(nullptr);
}

// Strict readers of a saved account: any field that does not read fails the whole restore.
struct Reader {
    // Holds the first failure only; empty means that nothing has failed so far. The readers carry
    // on after a failure and return a filler value, so what they return counts only if this is
    // still empty at the end.
    std::string error;

    // Later failures are mostly consequences of the first, so they do not replace it. The constant
    // false lets a check such as known() record its reason and return in one statement.
    bool fail(std::string why) {
        if (error.empty()) error = std::move(why);
        return false;
    }
    // For required numbers: a missing key, a null and a value of the wrong kind all fail alike.
    double num(const json& o, const char* key) {
        NumberField f = number_field(o, key);
        if (!f.present || f.is_null || f.bad) fail(std::string("its ") + key + " is not a number");
        return f.value;
    }
    // Missing and null both mean "none" and are no error; only a value that is there but does not
    // read as a number fails.
    std::optional<double> opt_num(const json& o, const char* key) {
        NumberField f = number_field(o, key);
        if (f.bad) fail(std::string("its ") + key + " is not a number");
        if (!f.present || f.is_null || f.bad) return std::nullopt;
        return f.value;
    }
    // The test is on the JSON type, not on the value: 3 passes, but 3.0 is stored as a
    // floating-point number and fails.
    std::int64_t integer(const json& o, const char* key) {
        auto it = o.find(key);
        if (it == o.end() || !it->is_number_integer()) {
            fail(std::string("its ") + key + " is not a whole number");
            return 0;
        }
        return it->get<std::int64_t>();
    }
    std::string text(const json& o, const char* key, std::size_t max) {
        auto t = text_field(o, key);
        if (!t) {
            fail(std::string("its ") + key + " is not text");
            return {};
        }
        return clean_text(*t, max);
    }
    // A missing side compares unequal to both words and so fails too. The buy returned then is
    // only a filler, which the recorded error keeps from reaching the desk.
    Side side(const json& o) {
        auto t = text_field(o, "side");
        if (t == "buy") return Side::buy;
        if (t == "sell") return Side::sell;
        fail("a side is neither buy nor sell");
        return Side::buy;
    }
};

// Callers may ignore the result, because the failure is already recorded in the reader.
bool known(const Desk& d, Reader& rd, const std::string& symbol) {
    if (find_symbol(d.symbols, symbol)) return true;
    return rd.fail("it holds " + symbol + ", a market this desk does not know");
}

}  // namespace

json position_json(const Position& p) {
    return {{"ticket", p.ticket},
            {"symbol", p.symbol},
            {"side", side_name(p.side)},
            {"volume", p.volume},
            {"vol0", p.vol0},
            {"entry", p.entry},
            {"sl", opt(p.sl)},
            {"tp", opt(p.tp)},
            {"price", p.price},
            {"pnl", p.pnl},
            {"swap", p.swap},
            {"open_ms", p.open_ms},
            {"requester", p.requester},
            {"comment", p.comment},
            {"risk0", opt(p.risk0)},
            {"mae", p.mae},
            {"mfe", p.mfe},
            {"manage", p.manage ? plan_json(*p.manage) : json(nullptr)}};
}

json order_json(const PendingOrder& o) {
    return {{"ticket", o.ticket},
            {"symbol", o.symbol},
            {"side", side_name(o.side)},
            {"kind", kind_name(o.kind)},
            {"volume", o.volume},
            {"price", o.price},
            {"sl", opt(o.sl)},
            {"tp", opt(o.tp)},
            {"placed_ms", o.placed_ms},
            {"expires_ms", o.expires_ms ? json(*o.expires_ms) : json(nullptr)},
            {"requester", o.requester},
            {"comment", o.comment}};
}

json trade_json(const ClosedTrade& t) {
    return {{"ticket", t.ticket},   {"symbol", t.symbol},     {"side", side_name(t.side)},
            {"volume", t.volume},   {"entry", t.entry},       {"exit", t.exit},
            {"open_ms", t.open_ms}, {"close_ms", t.close_ms}, {"pnl", t.pnl},
            {"r", opt(t.r)},        {"risk0", opt(t.risk0)},  {"mae", t.mae},
            {"mfe", t.mfe},         {"reason", t.reason},     {"requester", t.requester},
            {"comment", t.comment}};
}

json log_entry_json(const LogEntry& e) {
    json out = {{"at_ms", e.at_ms},
                {"requester", e.requester},
                {"action", e.action},
                {"result", e.result},
                {"reasons", reasons_json(e.reasons)},
                {"ticket", e.ticket ? json(*e.ticket) : json(nullptr)}};
    if (e.nonce) out["nonce"] = *e.nonce;
    return out;
}

// Kept apart from account_head so that another saved form can carry the same totals without the
// position and order lists.
void put_account_totals(json& out, const Desk& d) {
    const Account& a = d.account;
    out["balance"] = a.balance;
    out["initial"] = a.initial;
    out["day_start"] = a.day_start;
    out["day"] = a.day;
    out["next_ticket"] = a.next_ticket;
    out["trades_today"] = a.trades_today;
    out["kill"] = d.kill;
}

// With with_positions false the "positions" key is still written, as an empty list.
// desk_state_text relies on that: the key holds its place in the order and the text is filled in
// there.
json account_head(const Desk& d, bool with_positions) {
    const Account& a = d.account;
    json out = json::object();
    out["version"] = 1;
    put_account_totals(out, d);
    json& positions = out["positions"] = json::array();
    if (with_positions)
        for (const auto& p : a.positions)
            positions.push_back(position_json(p));
    json& orders = out["orders"] = json::array();
    for (const auto& o : a.orders)
        orders.push_back(order_json(o));
    return out;
}

// Carries the whole history, unlike the page's state, so its cost grows with the number of closed
// trades.
json saved_account(const Desk& d) {
    json out = account_head(d);
    json& history = out["history"] = json::array();
    for (const auto& t : d.account.history)
        history.push_back(trade_json(t));
    json& log = out["log"] = json::array();
    for (const auto& e : d.log)
        log.push_back(log_entry_json(e));
    return out;
}

namespace {

// Bytes that are not valid UTF-8 are replaced instead of making dump throw, so one bad comment
// cannot stop the state from being written.
std::string compact(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A closed trade never changes, nor does a paper desk's log entry: their text is made once. An
// account desk's entry takes its terminal's word later, so its text is made each time.
const std::string& trade_text(const ClosedTrade& t) {
    if (t.text.empty()) t.text = compact(trade_json(t));
    return t.text;
}

void append_log(const Desk& d, std::string& out) {
    out += '[';
    bool first = true;
    for (const auto& e : d.log) {
        if (!first) out += ',';
        first = false;
        if (d.broker) {
            out += compact(log_entry_json(e));
            continue;
        }
        if (e.text.empty()) e.text = compact(log_entry_json(e));
        out += e.text;
    }
    out += ']';
}

// A number as the state's JSON writes it.
void append_number(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    // The library's own shortest form, which its writer uses (the desk runs in the C locale).
    char buf[64];
    // to_chars returns the end of what it wrote and adds no terminating zero, so the length has to
    // come from the pointers.
    const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

// The position's text as position_json dumps it, from the parts kept for it and the numbers the
// quotes move.
void append_position(const Desk& d, const Position& p, std::string& out) {
    Position key = p;
    // Zeroed so that a new price alone does not make the kept parts look stale, and so that each
    // of the four numbers dumps as the known text 0.0 that the search below looks for.
    key.price = key.pnl = key.mae = key.mfe = 0;
    auto& t = d.position_texts[p.ticket];
    // Keys are written in name order: mae, manage, mfe, ..., pnl, price.
    static const char* const kMoving[] = {"mae", "mfe", "pnl", "price"};
    // The last part holds at least the closing brace once made, so an empty one means this ticket
    // has no parts yet.
    if (t.parts[4].empty() || !(t.as_of == key)) {
        const std::string whole = compact(position_json(key));
        std::size_t from = 0;
        for (int k = 0; k < 4; ++k) {
            // A key's quote after a comma cannot be inside a text, where quotes are escaped.
            const std::string name = std::string(",\"") + kMoving[k] + "\":";
            const std::size_t at = whole.find(name + "0.0", from) + name.size();
            // Each part runs through the colon after its key, and the next starts past the three
            // characters of 0.0. From ,"mae":0.0,"manage":null,"mfe":0.0 the first part ends with
            // "mae": and the second is ,"manage":null,"mfe": so a mae of -1.5 gives
            // ,"mae":-1.5,"manage":null and so on.
            t.parts[k] = whole.substr(from, at - from);
            from = at + 3;
        }
        t.parts[4] = whole.substr(from);
        t.as_of = key;
    }
    // Must stand in the same order as kMoving, because the two are matched by index.
    const double moving[] = {p.mae, p.mfe, p.pnl, p.price};
    for (int k = 0; k < 4; ++k) {
        out += t.parts[k];
        append_number(out, moving[k]);
    }
    out += t.parts[4];
}

void append_positions(const Desk& d, std::string& out) {
    const auto& positions = d.account.positions;
    // Texts of closed positions are left until they clearly outnumber the open ones, so the sweep
    // is not paid on each call. With 10 positions open it runs once more than 36 texts are kept,
    // and leaves at most 10.
    if (d.position_texts.size() > 2 * positions.size() + 16) {
        std::unordered_map<std::int64_t, bool> open;
        for (const auto& p : positions)
            open[p.ticket] = true;
        std::erase_if(d.position_texts, [&](const auto& kv) { return !open.count(kv.first); });
    }
    out += '[';
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (i) out += ',';
        append_position(d, positions[i], out);
    }
    out += ']';
}

// The index of the oldest trade shown. The size is compared before subtracting because the
// difference is unsigned: a history shorter than the limit would otherwise wrap to a huge index.
std::size_t first_shown(const Account& a) {
    return a.history.size() > kHistoryShown ? a.history.size() - kHistoryShown : 0;
}

// The state without its two long lists, `history` and `log`.
json state_head(const Desk& d, bool with_positions = true) {
    const Account& a = d.account;
    json out = account_head(d, with_positions);
    // These belong to the saved form only; account_head put them in.
    for (const char* key : {"version", "day", "next_ticket", "trades_today"})
        out.erase(key);
    // A reloaded page reads this snapshot back through the host and keeps only an `ok` one.
    out["ok"] = true;
    out["paper"] = true;
    out["label"] = "Tovik Demo";
    out["currency"] = "USD";
    // Why the saved account was not all there, until the user dismisses it.
    out["note"] = d.account_note.empty()
                      ? "Paper account: simulated fills at the quotes the desk is sent."
                      : d.account_note;
    if (!d.account_note.empty()) out["note_waits"] = true;
    out["equity"] = equity(a);
    out["time_ms"] = d.clock_ms;
    // The full count, so the page can tell that there are more trades than the ones it is sent.
    out["history_total"] = a.history.size();
    out["limits"] = limits_json(d.limits);
    out["bots"] = rigs_json(d);
    json proposals = json::array();
    for (const auto& p : d.proposals)
        proposals.push_back(proposal_json(p));
    out["proposals"] = std::move(proposals);
    json triggers = json::array();
    for (const auto& t : d.triggers)
        triggers.push_back(trigger_json(t));
    out["triggers"] = std::move(triggers);
    json levels = autonomy_state(d);
    out["agent"] = std::move(levels["agent"]);
    out["workers"] = std::move(levels["workers"]);
    // Comes after the paper values are set, so whatever it writes to the same keys replaces them.
    if (d.broker) broker_state(d, out);
    return out;
}

}  // namespace

json desk_state(const Desk& d) {
    const Account& a = d.account;
    // Only the last closed trades are shown, so the cost of a state does not grow with the history.
    json out = state_head(d);
    json& history = out["history"] = json::array();
    for (std::size_t i = first_shown(a); i < a.history.size(); ++i)
        history.push_back(trade_json(a.history[i]));
    json& log = out["log"] = json::array();
    for (const auto& e : d.log)
        log.push_back(log_entry_json(e));
    return out;
}

// Although the desk is const, this fills its kept texts and its size hint, so two calls on one
// desk must not overlap. The result has to stay equal to what desk_state dumps: a field added to
// one path must reach the other, which state_head does for everything but the long lists.
std::string desk_state_text(const Desk& d, const json& extra) {
    const Account& a = d.account;
    // A paper desk's positions are written from the texts it keeps of them.
    const bool kept_positions = !d.broker;
    json head = state_head(d, !kept_positions);
    // Extra keys replace the state's own, but not "history" or "log", nor "positions" on a paper
    // desk: those are written from the desk itself.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        head[it.key()] = *it;
    head["history"] = nullptr;  // their places in the key order
    head["log"] = nullptr;
    std::string out;
    // Made once a change, as large as the last: grown by doubling it was copied again and again.
    out.reserve(d.state_bytes + 4096);
    out += '{';
    for (auto it = head.begin(); it != head.end(); ++it) {
        if (it != head.begin()) out += ',';
        // The key goes through the JSON writer as well, which adds its quotes and escapes it.
        out += compact(it.key());
        out += ':';
        if (it.key() == "history") {
            out += '[';
            for (std::size_t i = first_shown(a); i < a.history.size(); ++i) {
                if (i != first_shown(a)) out += ',';
                out += trade_text(a.history[i]);
            }
            out += ']';
        } else if (it.key() == "log") {
            append_log(d, out);
        } else if (it.key() == "positions" && kept_positions) {
            append_positions(d, out);
        } else {
            out += compact(it.value());
        }
    }
    out += '}';
    // Remembered as the next call's reservation; the 4096 spare bytes there leave room for some
    // growth without a reallocation.
    d.state_bytes = out.size();
    return out;
}

// Reads everything into a local account and log, checks for an error once near the end, and only
// then replaces the desk's. An early return or a failed field therefore leaves the desk as it was.
std::optional<std::string> restore_saved(Desk& d, const json& s) {
    if (!s.is_object()) return "The saved paper account could not be read: it is not an object.";
    Reader rd;
    Account a;
    a.balance = rd.num(s, "balance");
    a.initial = rd.num(s, "initial");
    a.day_start = rd.num(s, "day_start");
    a.day = rd.integer(s, "day");
    a.next_ticket = rd.integer(s, "next_ticket");
    a.trades_today = static_cast<int>(rd.integer(s, "trades_today"));
    bool kill = false;
    if (auto it = s.find("kill"); it != s.end() && it->is_boolean()) kill = *it;
    // Returns a reference, so the failure case needs an empty list that outlives the call, hence
    // the static. The loop over it then runs zero times and the recorded error decides the
    // outcome.
    auto list = [&](const char* key) -> const json& {
        static const json empty = json::array();
        auto it = s.find(key);
        if (it == s.end() || !it->is_array()) {
            rd.fail(std::string("its ") + key + " is not a list");
            return empty;
        }
        return *it;
    };
    // The highest ticket met in positions, orders and history, used below to keep new tickets
    // clear of old ones.
    std::int64_t top = 0;
    for (const auto& j : list("positions")) {
        if (!j.is_object()) {
            rd.fail("a position is not an object");
            break;
        }
        Position p;
        p.ticket = rd.integer(j, "ticket");
        p.symbol = rd.text(j, "symbol", 64);
        known(d, rd, p.symbol);
        p.side = rd.side(j);
        p.volume = rd.num(j, "volume");
        p.vol0 = rd.num(j, "vol0");
        p.entry = rd.num(j, "entry");
        p.sl = rd.opt_num(j, "sl");
        p.tp = rd.opt_num(j, "tp");
        p.price = rd.num(j, "price");
        p.pnl = rd.num(j, "pnl");
        p.open_ms = rd.integer(j, "open_ms");
        p.requester = rd.text(j, "requester", 60);
        p.comment = rd.text(j, "comment", 64);
        p.risk0 = rd.opt_num(j, "risk0");
        p.mae = rd.num(j, "mae");
        p.mfe = rd.num(j, "mfe");
        // No plan, or a null one, is normal; a plan that is there but does not parse fails the
        // restore rather than being dropped silently.
        if (auto m = j.find("manage"); m != j.end() && !m->is_null()) {
            p.manage = plan_from_json(*m);
            if (!p.manage) rd.fail("a management plan does not read");
        }
        // Also catches values that read as numbers but cannot describe an open position, such as a
        // volume of 0.
        if (p.volume <= 0 || p.entry <= 0) rd.fail("a position has no volume or entry");
        top = std::max(top, p.ticket);
        a.positions.push_back(std::move(p));
    }
    for (const auto& j : list("orders")) {
        if (!j.is_object()) {
            rd.fail("an order is not an object");
            break;
        }
        PendingOrder o;
        o.ticket = rd.integer(j, "ticket");
        o.symbol = rd.text(j, "symbol", 64);
        known(d, rd, o.symbol);
        o.side = rd.side(j);
        auto kind = text_field(j, "kind");
        if (kind == "limit") {
            o.kind = OrderKind::limit;
        } else if (kind == "stop") {
            o.kind = OrderKind::stop;
        } else {
            rd.fail("an order's kind is neither limit nor stop");
        }
        o.volume = rd.num(j, "volume");
        o.price = rd.num(j, "price");
        o.sl = rd.opt_num(j, "sl");
        o.tp = rd.opt_num(j, "tp");
        o.placed_ms = rd.integer(j, "placed_ms");
        // Left unset when missing or null; any other value must be a whole number.
        if (auto e = j.find("expires_ms"); e != j.end() && !e->is_null())
            o.expires_ms = rd.integer(j, "expires_ms");
        o.requester = rd.text(j, "requester", 60);
        o.comment = rd.text(j, "comment", 64);
        top = std::max(top, o.ticket);
        a.orders.push_back(std::move(o));
    }
    // The symbol is not checked against the desk's markets here, unlike for positions and orders,
    // so past trades in a market the desk does not list still restore.
    for (const auto& j : list("history")) {
        if (!j.is_object()) {
            rd.fail("a closed trade is not an object");
            break;
        }
        ClosedTrade t;
        t.ticket = rd.integer(j, "ticket");
        t.symbol = rd.text(j, "symbol", 64);
        t.side = rd.side(j);
        t.volume = rd.num(j, "volume");
        t.entry = rd.num(j, "entry");
        t.exit = rd.num(j, "exit");
        t.open_ms = rd.integer(j, "open_ms");
        t.close_ms = rd.integer(j, "close_ms");
        t.pnl = rd.num(j, "pnl");
        t.r = rd.opt_num(j, "r");
        t.risk0 = rd.opt_num(j, "risk0");
        t.mae = rd.num(j, "mae");
        t.mfe = rd.num(j, "mfe");
        t.reason = rd.text(j, "reason", 40);
        t.requester = rd.text(j, "requester", 60);
        t.comment = rd.text(j, "comment", 64);
        top = std::max(top, t.ticket);
        a.history.push_back(std::move(t));
    }
    std::deque<LogEntry> log;
    for (const auto& j : list("log")) {
        // Looser than the other lists: entries that are not objects are skipped, and so are those
        // after the first kLogKept. An entry that is taken must still have its time and texts
        // readable, or the whole restore fails.
        if (!j.is_object() || log.size() >= kLogKept) continue;
        LogEntry e;
        e.at_ms = rd.integer(j, "at_ms");
        e.requester = rd.text(j, "requester", 60);
        e.action = rd.text(j, "action", 300);
        e.result = rd.text(j, "result", 40);
        // Reasons are optional, and an item without a readable text is left out without an error.
        if (auto r = j.find("reasons"); r != j.end() && r->is_array())
            for (const auto& item : *r)
                if (auto t = text_field(item, "text")) e.reasons.push_back(clean_text(*t, 400));
        if (auto t = j.find("ticket"); t != j.end() && t->is_number_integer())
            e.ticket = t->get<std::int64_t>();
        log.push_back(std::move(e));
    }
    // The one place where the reader's error is acted on, so it has to stay ahead of the first
    // write to the desk. A missing balance gives "The saved paper account could not be read: its
    // balance is not a number."
    if (!rd.error.empty()) return "The saved paper account could not be read: " + rd.error + ".";
    // Keeps a new ticket from repeating a restored one when the saved counter lags: with a counter
    // of 5 and a highest ticket of 9, the next is 10.
    a.next_ticket = std::max(a.next_ticket, top + 1);
    // Nothing can be refused from here on. Only the account, the kill switch, the log and the
    // journal mark change; proposals, triggers and limits stay as the desk has them.
    d.account = std::move(a);
    d.kill = kill;
    // Must come before the mark is set, which takes the size of the restored log.
    d.log = std::move(log);
    // The journal's next record carries the whole restored account.
    d.mark = JournalMark{0, d.log.size(), true};
    return std::nullopt;
}

}  // namespace tovik::desk
