/*
 * Decides whether an order or a change from a given sender goes ahead, waits as a proposal or is
 * refused. The requester text is split into a kind and an id, grant_of turns those into a level
 * with an optional mandate, and the two verdict functions act on the level. Under a mandate,
 * order_verdict also compares the order with the limits and with the sender's count for the UTC
 * day. It only reads that count, so an order uses up the daily limit only once count_trade has
 * been called for it.
 */
#include "desk/autonomy.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "desk/desk_commands.hpp"
#include "desk/rigs.hpp"

namespace tovik::desk {

namespace {

// Slack for the mandate limits, so that a risk or volume equal to its limit is not turned away by
// float noise.
constexpr double kEps = 1e-9;

std::string upper(std::string s) {
    // The cast to unsigned char matters: toupper is undefined for the negative values a plain char
    // can hold.
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string joined_symbols(const std::vector<std::string>& symbols) {
    std::string out;
    for (const auto& s : symbols)
        out += (out.empty() ? "" : ", ") + s;
    return out;
}

std::optional<Level> any_level(const std::string& word) {
    if (word == "suggest") return Level::suggest;
    if (word == "confirm") return Level::confirm;
    if (word == "mandate") return Level::mandate;
    if (word == "full_auto") return Level::full_auto;
    if (word == "free") return Level::free;
    return std::nullopt;
}

// Whose level applies: the sender's kind and id.
struct Sender {
    enum Kind { human, agent, worker, bot, unknown } kind = unknown;
    std::string id;
};

// Splits "worker:ab_1" into the kind worker and the id "ab_1". A worker id of the wrong form
// becomes unknown, which the verdicts refuse. A bot id is not checked here; grant_of looks for its
// rig and falls back to suggest when there is none.
Sender sender_of(const std::string& requester) {
    if (requester == "human") return {Sender::human, ""};
    if (requester == "agent") return {Sender::agent, ""};
    if (requester.rfind("worker:", 0) == 0 && valid_worker(requester.substr(7)))
        return {Sender::worker, requester.substr(7)};
    if (requester.rfind("bot:", 0) == 0) return {Sender::bot, requester.substr(4)};
    return {Sender::unknown, requester};
}

}  // namespace

const char* level_name(Level l) {
    switch (l) {
        case Level::suggest:
            return "suggest";
        case Level::confirm:
            return "confirm";
        case Level::mandate:
            return "mandate";
        case Level::full_auto:
            return "full_auto";
        case Level::free:
            return "free";
    }
    // Reached only by a value outside the enum, which then reads as the most restricted level.
    return "suggest";
}

std::optional<Level> parse_level(const json& v, bool rig) {
    if (!v.is_string()) return std::nullopt;
    auto l = any_level(v.get<std::string>());
    // Each side has one level the other may not hold: free is turned down for a rig and full_auto
    // for all others.
    if (!l || (rig && *l == Level::free) || (!rig && *l == Level::full_auto)) return std::nullopt;
    return l;
}

json mandate_json(const std::optional<Mandate>& m) {
    if (!m) return nullptr;
    return {{"risk", m->risk}, {"lots", m->lots}, {"trades", m->trades}, {"symbols", m->symbols}};
}

// Returns nothing on success and a sentence for the user on failure. The grant is built in a local
// and moved to *out at the very end, so a command that fails leaves the caller's grant as it was.
std::optional<std::string> read_grant(const json& cmd, bool rig, Grant* out) {
    auto level = parse_level(cmd.value("level", json()), rig);
    if (!level)
        return rig ? "The level must be suggest, confirm, mandate or full_auto."
                   : "The level must be suggest, confirm, mandate or free.";
    Grant g;
    g.level = *level;
    // At the other levels a mandate in the command is ignored and the grant carries none.
    if (g.level == Level::mandate) {
        auto it = cmd.find("mandate");
        if (it == cmd.end() || !it->is_object())
            return "Auto, limited needs a mandate: risk, lots, trades and symbols.";
        Mandate m;
        NumberField risk = number_field(*it, "risk"), lots = number_field(*it, "lots"),
                    trades = number_field(*it, "trades");
        if (!risk.present || risk.is_null || risk.bad || risk.value <= 0 || risk.value > 100)
            return "The mandate's risk must be a per cent above 0.";
        if (!lots.present || lots.is_null || lots.bad || lots.value <= 0)
            return "The mandate's lots must be a number above 0.";
        // Comparing with the floor turns away fractions such as 2.5, so the cast to int below
        // loses nothing.
        if (!trades.present || trades.is_null || trades.bad || trades.value < 1 ||
            trades.value > 1000 || std::floor(trades.value) != trades.value)
            return "The mandate's trades must be a whole number of 1 or more.";
        m.risk = risk.value;
        m.lots = lots.value;
        m.trades = static_cast<int>(trades.value);
        auto symbols = it->find("symbols");
        if (symbols != it->end() && symbols->is_array()) {
            for (const auto& s : *symbols) {
                // Entries that are not text or are empty after cleaning are skipped, as are those
                // past the fiftieth. Upper case is stored because order_verdict compares against
                // the order's symbol in upper case.
                std::string t = s.is_string() ? clean_text(s.get<std::string>(), 32) : "";
                if (!t.empty() && m.symbols.size() < 50) m.symbols.push_back(upper(t));
            }
        }
        if (m.symbols.empty()) return "A mandate needs at least one symbol.";
        g.mandate = std::move(m);
    }
    *out = std::move(g);
    return std::nullopt;
}

bool valid_worker(const std::string& id) {
    // The prefix takes 3 characters, so 4 to 39 leaves 1 to 36 for the rest.
    if (id.size() < 4 || id.size() > 39) return false;
    if (id.rfind("ab_", 0) != 0 && id.rfind("fd_", 0) != 0) return false;
    return std::all_of(id.begin() + 3, id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

// ---- the desk's side

const Grant* grant_of(const Desk& d, const std::string& requester) {
    // Static so that its address can be returned. It stands in for senders with no grant on
    // record, which puts them at suggest. Null is returned for the human alone and means no
    // limits, so callers must test for it before reading the level.
    static const Grant suggest;
    Sender s = sender_of(requester);
    switch (s.kind) {
        case Sender::human:
            return nullptr;
        case Sender::agent:
            return &d.autonomy.agent;
        case Sender::worker: {
            auto it = d.autonomy.workers.find(s.id);
            return it == d.autonomy.workers.end() ? &suggest : &it->second;
        }
        case Sender::bot: {
            const Rig* r = find_rig(d, s.id);
            return r ? &r->grant : &suggest;
        }
        case Sender::unknown:
            return &suggest;
    }
    return &suggest;
}

int trades_today(const Desk& d, const std::string& requester) {
    // A count from an earlier day reads as 0. The desk is const here, so the old entries stay
    // until count_trade clears them.
    if (d.autonomy.day != utc_day(desk_now(d))) return 0;
    auto it = d.autonomy.made.find(requester);
    return it == d.autonomy.made.end() ? 0 : it->second;
}

void count_trade(Desk& d, const std::string& requester) {
    std::int64_t today = utc_day(desk_now(d));
    // The first trade of a new UTC day drops the counts of all senders, not just this one's.
    if (d.autonomy.day != today) {
        d.autonomy.made.clear();
        d.autonomy.day = today;
    }
    d.autonomy.made[requester]++;
}

bool free_sender(const Desk& d, const std::string& requester) {
    const Grant* g = grant_of(d, requester);
    // The human has no grant and so gives false here.
    return g && g->level == Level::free && !d.confirming;
}

Verdict order_verdict(const Desk& d, const OrderRequest& o, const SymbolSpec& s,
                      const Decision& dec) {
    Verdict v;
    const Grant* g = grant_of(d, o.requester);
    // The human, and any order handled while d.confirming is set, gets the verdict as constructed,
    // with no level and no reasons.
    if (!g || d.confirming) return v;
    v.level = level_name(g->level);
    if (sender_of(o.requester).kind == Sender::unknown) {
        v.kind = Verdict::refuse;
        v.reasons.push_back("The desk does not know the sender " + o.requester + ".");
        return v;
    }
    switch (g->level) {
        case Level::full_auto:
        case Level::free:
            return v;
        case Level::suggest:
            v.kind = Verdict::propose;
            v.reasons.push_back("It is at Ideas only: the order waits for you.");
            return v;
        case Level::confirm:
            v.kind = Verdict::propose;
            v.reasons.push_back("It is at Ask first: the order waits for your tap.");
            return v;
        case Level::mandate:
            break;
    }
    // A mandate level without a mandate falls back to zero limits and no symbols, so no order fits
    // and each one is proposed. The checks below add their reasons without returning early, so the
    // user sees every limit that was passed.
    const Mandate m = g->mandate.value_or(Mandate{});
    auto& r = v.reasons;
    const std::string sym = upper(o.symbol);
    // Symbols match as prefixes: "EURUSD" in the mandate also covers "EURUSD.m".
    bool inside = std::any_of(m.symbols.begin(), m.symbols.end(),
                              [&](const std::string& p) { return sym.rfind(p, 0) == 0; });
    if (!inside)
        r.push_back("Outside its mandate: " + o.symbol + " is not one of its markets (" +
                    joined_symbols(m.symbols) + ").");
    if (!o.sl) {
        r.push_back("Outside its mandate: the order has no stop.");
    } else {
        double eq = equity(d.account);
        double risk = risk_at_stop(s, o.side, dec.entry, *o.sl, dec.volume);
        // With equity of 10000, a loss of 150 at the stop is 1.5 per cent, over a limit of 1.
        // Without positive equity there is nothing to divide by, and the risk counts as 100 per
        // cent.
        double pct = eq > 0 ? risk / eq * 100 : 100;
        if (pct > m.risk + kEps)
            r.push_back("Outside its mandate: risk " + fixed(pct, 2) + "% is over its " +
                        plain_number(m.risk) + "% a trade.");
    }
    if (dec.volume > m.lots + kEps)
        r.push_back("Outside its mandate: " + plain_number(dec.volume) + " lots is over its " +
                    plain_number(m.lots) + " lots an order.");
    int made = trades_today(d, o.requester);
    // The count covers earlier orders, not this one: with a limit of 3 the fourth order of the day
    // is the first to wait.
    if (made >= m.trades)
        r.push_back("Outside its mandate: " + std::to_string(made) +
                    " trades today, its limit is " + std::to_string(m.trades) + ".");
    // Breaking the mandate leads to a proposal; only an unknown sender is refused outright.
    if (!r.empty()) v.kind = Verdict::propose;
    return v;
}

Verdict change_verdict(const Desk& d, const std::string& requester, const std::string& owner) {
    Verdict v;
    const Grant* g = grant_of(d, requester);
    if (!g) return v;
    v.level = level_name(g->level);
    Sender s = sender_of(requester);
    if (s.kind == Sender::unknown) {
        v.kind = Verdict::refuse;
        v.reasons.push_back("The desk does not know the sender " + requester + ".");
        return v;
    }
    // Workers and bots are held to trades they own, whatever their level. The assistant is not in
    // this test and may change the trades of others.
    if ((s.kind == Sender::worker || s.kind == Sender::bot) && owner != requester) {
        v.kind = Verdict::refuse;
        v.reasons.push_back(requester + " may change only its own trades.");
        return v;
    }
    // Placed after the two refusals, so they still apply while d.confirming is set; only the wait
    // for the user is skipped.
    if (d.confirming) return v;
    // Mandate limits are not applied to changes: at mandate, full_auto and free a change passes as
    // it is.
    if (g->level == Level::suggest || g->level == Level::confirm) {
        v.kind = Verdict::propose;
        v.reasons.push_back(g->level == Level::suggest
                                ? "It is at Ideas only: the change waits for you."
                                : "It is at Ask first: the change waits for your tap.");
    }
    return v;
}

}  // namespace tovik::desk
