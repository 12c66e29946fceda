// Triggers: a price condition on one market that, once met, sends its order through the gate at
// the arming sender's level, or only wakes that sender. Each fires once or expires.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <iterator>
#include <optional>

#include "desk/desk_commands.hpp"

namespace tovik::desk {

namespace {

// Works in UTC whatever the machine's time zone, and cuts seconds off rather than rounding: 90000
// ms is 90 s and reads 00:01.
std::string utc_minute(std::int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

// Whether the quote meets the trigger: a crossing needs the mid of the quote before.
bool met(const Trigger& t, const SymbolSpec& s, const Quote& q, double mid) {
    // The earlier mid must lie strictly beyond the level and the new one may equal it: for `above`
    // at 1.1000, 1.0999 then 1.1000 fires, but 1.1000 then 1.1001 does not. A trigger already past
    // its level therefore waits for the price to return and cross again.
    switch (t.when) {
        case When::above:
            return t.last_mid && *t.last_mid < t.level && mid >= t.level;
        case When::below:
            return t.last_mid && *t.last_mid > t.level && mid <= t.level;
        case When::spread_below:
            // The spread is compared in points and needs no earlier quote, so the first quote can
            // fire it. Bid 1.10000 and ask 1.10012 with a point of 0.00001 make 12 points, which
            // meets a level of 15.
            return (q.ask - q.bid) / s.point < t.level;
    }
    return false;
}

// Reports a trigger that run_triggers has already taken off the list, after sending its order if
// it has one. Without an order the decision fields stay null and the event alone tells what
// happened.
void fire(Desk& d, const Trigger& t, Effects& fx) {
    json event = {{"ev", "trigger"},
                  {"trigger", t.id},
                  {"requester", t.requester},
                  {"symbol", t.symbol},
                  {"when", when_name(t.when)},
                  {"level", t.level},
                  {"note", t.note},
                  {"wake", t.wake},
                  {"order", t.order},
                  {"side", nullptr},
                  {"decision", nullptr},
                  {"ticket", nullptr},
                  {"proposal", nullptr},
                  {"reasons", json::array()}};
    fx.changed = true;
    if (t.order.is_object()) {
        // Works on a copy, so the event still shows the order as it was armed. Symbol and
        // requester come from the trigger, which makes the order count as the arming sender's.
        json cmd = t.order;
        cmd["cmd"] = "order";
        cmd["symbol"] = t.symbol;
        cmd["requester"] = t.requester;
        cmd.erase("id");
        // The order handler gets its own effects, so its reply does not overwrite that of the
        // command being handled. Its events are passed on ahead of the trigger's own.
        Effects sub;
        find_handler("order")(d, cmd, sub);
        for (auto& e : sub.events)
            fx.events.push_back(std::move(e));
        const json& r = sub.reply;
        event["side"] = t.order.value("side", json());
        event["decision"] = r.value("decision", json());
        event["ticket"] = r.value("ticket", json());
        event["proposal"] = r.value("proposal", json());
        event["reasons"] = r.value("reasons", json::array());
    }
    fx.events.push_back(std::move(event));
}

constexpr double kLatestExpiryMs = 253'402'300'799'999.0;  // as an order's

// A trigger's order as the "order" command takes it: only its fields, each of its type and
// within its limits, kept as read (the comment cleaned), so the desk keeps nothing else of it.
// The sentence when it does not read.
std::optional<std::string> read_trigger_order(const json& order, const std::string& symbol,
                                              json& out) {
    static const char* const kFields[] = {"symbol", "side", "kind",       "volume",  "price",
                                          "sl",     "tp",   "expires_ms", "comment", "account"};
    // An unknown field is refused at arming instead of being ignored, so a misspelled stop cannot
    // leave an order armed without one.
    for (const auto& [key, value] : order.items()) {
        // What the sender adds to every command is dropped, as it is from an order's.
        if (key == "cmd" || key == "id" || key == "requester") continue;
        if (std::find(std::begin(kFields), std::end(kFields), key) == std::end(kFields))
            return "A trigger's order has a field an order does not have: " + clean_text(key, 40) +
                   ".";
    }
    // Rebuilt from empty, field by field. The symbol is the trigger's, whatever the order itself
    // names.
    out = json::object();
    out["symbol"] = symbol;
    auto side = text_field(order, "side");
    NumberField volume = number_field(order, "volume");
    // A missing side is an empty optional, which equals neither word, so it is refused here and
    // the dereference below always has a value.
    if ((side != "buy" && side != "sell") || !volume.present || volume.is_null || volume.bad ||
        volume.value <= 0)
        return "A trigger's order needs a side (buy or sell) and a volume above 0.";
    out["side"] = *side;
    bool pending = false;
    // A missing or null kind is left out of `out` and treated as not pending, so such an order may
    // not carry an expiry.
    if (auto kind = order.find("kind"); kind != order.end() && !kind->is_null()) {
        if (*kind != "market" && *kind != "limit" && *kind != "stop")
            return "A trigger's order's kind must be market, limit or stop.";
        pending = *kind != "market";
        out["kind"] = *kind;
    }
    out["volume"] = volume.value;
    for (const auto& [key, sentence] :
         {std::pair{"price", "A trigger's order's price must be a price above 0, or null."},
          std::pair{"sl", "The stop must be a price above 0."},
          std::pair{"tp", "The target must be a price above 0."}}) {
        std::optional<double> v;
        if (!price_field(order, key, v)) return sentence;
        // A key the order left out stays out, so the order command can still tell absent from
        // given.
        if (order.contains(key)) out[key] = opt_price(v);
    }
    if (pending && !out.contains("price")) return "A limit or stop order needs a price above 0.";
    NumberField exp = number_field(order, "expires_ms");
    if (exp.present && !exp.is_null) {
        if (exp.bad || exp.value <= 0 || exp.value > kLatestExpiryMs || !pending)
            return "Only a pending order expires, at a time in milliseconds.";
        out["expires_ms"] = exp.value;
    }
    for (const char* key : {"comment", "account"}) {
        auto it = order.find(key);
        if (it == order.end() || it->is_null()) continue;
        if (!it->is_string()) return "A trigger's order's " + std::string(key) + " must be text.";
        // The account is read by the gate as it came; the comment is kept as an order keeps it.
        out[key] =
            key == std::string("comment") ? json(clean_text(it->get<std::string>(), 64)) : *it;
    }
    return std::nullopt;
}

}  // namespace

const char* when_name(When w) {
    switch (w) {
        case When::above:
            return "above";
        case When::below:
            return "below";
        case When::spread_below:
            return "spread_below";
    }
    return "above";
}

json trigger_json(const Trigger& t) {
    return {{"id", t.id},
            {"requester", t.requester},
            {"symbol", t.symbol},
            {"when", when_name(t.when)},
            {"level", t.level},
            {"order", t.order},
            {"wake", t.wake},
            {"note", t.note},
            {"expires_ms", t.expires_ms},
            {"expires_utc", utc_minute(t.expires_ms)}};
}

// The trigger is built in a local and joins the desk only at the end, so a refusal at any step
// leaves the desk as it was and uses up no trigger number.
void cmd_arm(Desk& d, const json& cmd, Effects& fx) {
    Trigger t;
    t.requester = requester_of(cmd);
    t.symbol = clean_text(text_field(cmd, "symbol").value_or(""), 64);
    const SymbolSpec* spec = find_symbol(d.symbols, t.symbol);
    if (!spec) return fail(fx, "A trigger needs a market of this desk (symbol).");
    auto when = text_field(cmd, "when");
    if (when == "above")
        t.when = When::above;
    else if (when == "below")
        t.when = When::below;
    else if (when == "spread_below")
        t.when = When::spread_below;
    else
        return fail(fx, "A trigger's when must be above, below or spread_below.");
    NumberField level = number_field(cmd, "level");
    if (!level.present || level.is_null || level.bad || level.value <= 0)
        return fail(fx, "A trigger needs a level above 0.");
    t.level = level.value;
    auto order = cmd.find("order");
    if (order != cmd.end() && !order->is_null()) {
        if (!order->is_object())
            return fail(fx, "A trigger's order must be an order's fields, or null.");
        if (auto why = read_trigger_order(*order, t.symbol, t.order)) return fail(fx, *why);
    }
    auto wake = cmd.find("wake");
    // Only a JSON true wakes; a missing value, a number or text counts as false.
    t.wake = wake != cmd.end() && wake->is_boolean() && wake->get<bool>();
    NumberField minutes = number_field(cmd, "minutes");
    double m = 60;
    if (minutes.present && !minutes.is_null) {
        if (minutes.bad || minutes.value < 1 || minutes.value > 1440)
            return fail(fx, "A trigger lives 1 to 1440 minutes.");
        m = minutes.value;
    }
    t.note = clean_text(text_field(cmd, "note").value_or(""), 120);
    if (d.triggers.size() >= kMostTriggers)
        return fail(fx, "The desk holds at most " + std::to_string(kMostTriggers) +
                            " armed triggers; disarm one first.");
    // Fractions of a minute are kept to the millisecond: 1.5 becomes 90000 ms.
    t.expires_ms = desk_now(d) + static_cast<std::int64_t>(std::llround(m * 60000));
    // With a quote at hand the starting side is known and the very next quote can complete a
    // crossing. Without one, the first quote in run_triggers only records its mid.
    if (const Quote* q = quote_of(d, t.symbol)) t.last_mid = (q->bid + q->ask) / 2;
    t.id = d.next_trigger++;
    fx.changed = true;
    // The reply is filled before the trigger is moved into the list, while `t` still holds its
    // values.
    fx.reply = {{"ok", true}, {"trigger", t.id}, {"expires_ms", t.expires_ms}};
    d.triggers.push_back(std::move(t));
}

void cmd_disarm(Desk& d, const json& cmd, Effects& fx) {
    NumberField id = number_field(cmd, "trigger");
    std::string requester = requester_of(cmd);
    auto it = std::find_if(d.triggers.begin(), d.triggers.end(), [&](const Trigger& t) {
        // Compared as doubles, so a number such as 3.5 matches no trigger rather than being cut to
        // 3.
        return id.present && !id.bad && !id.is_null && static_cast<double>(t.id) == id.value;
    });
    // A worker sees only its own triggers.
    bool own = it != d.triggers.end() &&
               (requester.rfind("worker:", 0) != 0 || it->requester == requester);
    // A worker naming another sender's trigger gets the same sentence as for one that does not
    // exist. Requesters without the worker prefix may disarm any trigger.
    if (!own)
        return fail(fx, id.present && !id.bad && !id.is_null
                            ? "There is no armed trigger " + plain_number(id.value) + "."
                            : "The disarm needs the number of a trigger (trigger).");
    // Copied first, because erasing invalidates the iterator.
    std::int64_t gone = it->id;
    d.triggers.erase(it);
    fx.changed = true;
    fx.reply = {{"ok", true}, {"trigger", gone}};
}

// Takes one quote through three steps: drop what has expired, take out what the quote meets, then
// fire those in list order.
void run_triggers(Desk& d, const std::string& symbol, const Quote& q, Effects& fx) {
    if (d.triggers.empty()) return;
    auto before = d.triggers.size();
    // Expiry covers the triggers of every market, not just this quote's, and comes before
    // matching: a quote arriving exactly at expires_ms no longer fires the trigger.
    std::erase_if(d.triggers, [&](const Trigger& t) { return d.clock_ms >= t.expires_ms; });
    if (d.triggers.size() != before) fx.changed = true;
    const SymbolSpec* spec = find_symbol(d.symbols, symbol);
    if (!spec) return;
    const double mid = (q.bid + q.ask) / 2;
    std::vector<Trigger> fired;
    for (auto it = d.triggers.begin(); it != d.triggers.end();) {
        if (it->symbol != symbol) {
            ++it;
            continue;
        }
        if (met(*it, *spec, q, mid)) {
            // Moved out before anything fires, because the order handler receives the whole desk
            // and a change to the list during this loop would break the iterator.
            fired.push_back(std::move(*it));
            it = d.triggers.erase(it);
            continue;
        }
        // Stored only after met has used the previous mid; set earlier, no crossing could ever be
        // seen. This update alone does not mark the desk as changed.
        it->last_mid = mid;
        ++it;
    }
    // Fired after the list is settled: an order's own effects may arm or drop nothing twice.
    for (const auto& t : fired)
        fire(d, t, fx);
}

}  // namespace tovik::desk
