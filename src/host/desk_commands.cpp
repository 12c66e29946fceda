// POST "/api/desk": the page's desk commands, cleaned of host-only fields and sent to the paper
// desk or to a live account's desk.
#include "accounts/bars.hpp"
#include "accounts/orders.hpp"
#include "host/host.hpp"

namespace tovik::host {

using nlohmann::json;
namespace acc = accounts;

namespace {

// What a command may carry past the cleaning in handle_desk_command. The two requester flags are
// independent: `arm` keeps a worker but drops "agent".
struct CommandRule {
    std::string_view name;
    bool account_target;  // a text `account` picks the desk
    bool agent;           // `requester` "agent" survives
    bool worker;          // a worker requester survives
};

// Also the list of accepted commands: a name absent here is refused. Where the first flag is
// false, a text `account` is ignored and the command goes to the active desk.
constexpr CommandRule kCommands[] = {
    {"agent_level", false, false, false}, {"worker_level", true, false, false},
    {"arm", false, false, true},          {"disarm", false, false, true},
    {"bot_event", false, false, false},   {"order", true, true, true},
    {"close", true, true, true},          {"close_all", false, false, false},
    {"modify", true, true, true},         {"manage", false, true, true},
    {"reverse", false, false, false},     {"cancel", false, false, false},
    {"stop_all", false, false, false},    {"resume", false, false, false},
    {"limits", false, false, false},      {"calendar", false, false, false},
    {"bot_start", false, false, false},   {"bot_restart", false, false, false},
    {"bot_stop", false, false, false},    {"bot_pause", false, false, false},
    {"bot_level", false, false, false},   {"confirm", false, false, false},
    {"dismiss", false, false, false},     {"state", true, false, false},
    {"history", false, false, false},     {"reset", false, false, false},
};

constexpr std::pair<std::int64_t, const char*> kBotTimeframes[] = {
    {60, "M1"},   {300, "M5"},   {900, "M15"},  {1800, "M30"},
    {3600, "H1"}, {14400, "H4"}, {86400, "D1"},
};

// The most bars sent with a bot start or restart, on the paper and the live path alike.
constexpr std::size_t kBotBars = 3001;

// The pointer refers to the static table, so it stays valid. A non-null result also proves that
// `body` is an object, which the caller relies on.
const CommandRule* find_rule(const json& body) {
    if (!body.is_object()) return nullptr;
    const auto cmd = body.find("cmd");
    if (cmd == body.end() || !cmd->is_string()) return nullptr;
    const auto& name = cmd->get_ref<const std::string&>();
    for (const auto& r : kCommands)
        if (r.name == name) return &r;
    return nullptr;
}

// "worker:ab_" or "worker:fd_" and an id of 1 to 36 ASCII letters, digits, "-" or "_".
bool is_worker_requester(const std::string& text) {
    if (!text.starts_with("worker:ab_") && !text.starts_with("worker:fd_")) return false;
    // Both prefixes are 10 characters long, so one offset serves: "worker:ab_x1" leaves "x1".
    const std::string_view id = std::string_view(text).substr(10);
    if (id.empty() || id.size() > 36) return false;
    for (const unsigned char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A missing member and one of another type look the same to the caller; an empty text still counts
// as present.
std::optional<std::string> text_member(const json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Falls back to M15 for anything but an exact match: 3600 gives H1, 3601 gives M15. Every name it
// can return is also known to tester_tf_seconds.
std::string bot_timeframe(const json& body) {
    const auto tf = body.find("tf");
    if (tf == body.end() || !tf->is_number()) return "M15";
    const double v = tf->get<double>();
    for (const auto& [seconds, name] : kBotTimeframes)
        if (v == static_cast<double>(seconds)) return name;
    return "M15";
}

std::string account_label(const acc::AccountRuntime& account, const char* fallback) {
    const json& rec = account.record;
    if (rec.is_object()) {
        if (const auto l = rec.find("label"); l != rec.end() && l->is_string()) return *l;
    }
    return fallback;
}

json refusal(std::string error) {
    return {{"ok", false}, {"error", std::move(error)}};
}

// Only a JSON true counts, not 1 or "true". The object check comes first because value() throws on
// other types.
bool real_money(const json& limits) {
    return limits.is_object() && limits.value("real", json()) == json(true);
}

// The risk rules go to the registry first; a change of `real` reconnects real-money accounts so
// they pick it up.
void keep_limits(acc::AccountRegistry& registry, const json& cleaned) {
    // The exchange stores the new rules and hands back the old ones in one step, so the comparison
    // below sees what was really replaced, and restarted accounts start after the new rules are in
    // place.
    const json old = registry.desk_limits.exchange(cleaned);
    if (real_money(old) == real_money(cleaned)) return;
    registry.accounts.with([](acc::RuntimeList& list) {
        for (const auto& rt : list) {
            const json snap = acc::account_snapshot(*rt);
            // Needs an explicit `demo` of false; an account whose snapshot has no broker details
            // is left running as it is.
            const bool real = snap.is_object() && snap.contains("broker") &&
                              snap["broker"].is_object() &&
                              snap["broker"].value("demo", json()) == json(false);
            if (!real) continue;
            acc::stop_account(*rt);
            acc::start_account(*rt);
        }
    });
}

// The paper desk's reply; a command it took and did not answer is told as unknown, not failed.
app::Reply to_paper_desk(Engine& engine, json command) {
    app::Reply r = paper_desk_request(engine, std::move(command));
    if (!r.resolved && r.error == kDeskNoAnswer) return app::Reply::of(desk_unknown_reply());
    return r;
}

}  // namespace

// Cuts the sample from the front to the newest kBotBars. A missing symbol is looked up as empty
// text, and a failed lookup comes back as the error.
Result<json> sample_rig_bars(Engine& engine, const json& command) {
    auto bars =
        sample_bars(engine, text_member(command, "symbol").value_or(""), bot_timeframe(command));
    if (!bars) return Result<json>::fail(bars.error);
    BarList& list = *bars.value;
    if (list.size() > kBotBars) list.erase(list.begin(), list.end() - kBotBars);
    return Result<json>::ok(bars_to_json(list));
}

// Validates, cleans a copy, then picks the desk: a named account other than the active one, else
// the active live account, else the paper desk. `engine.registry` must be set. Refusals are
// ordinary replies with `ok` false, while missing bars reject the call.
app::Reply handle_desk_command(Engine& engine, const json& body) {
    const CommandRule* rule = find_rule(body);
    if (!rule) return app::Reply::of(refusal("unknown desk command"));
    // Any other `account` would quietly reach the active desk instead of the one meant.
    if (const auto a = body.find("account"); a != body.end() && !a->is_string())
        return app::Reply::of(
            refusal("The account of a desk command must be an account's id, as text."));

    // A requester the rule does not allow is dropped without an error, and the command goes on
    // without one.
    std::optional<std::string> requester;
    if (const auto r = text_member(body, "requester")) {
        if ((rule->agent && *r == "agent") || (rule->worker && is_worker_requester(*r))) {
            requester = r;
        }
    }
    const std::optional<std::string> target =
        rule->account_target ? text_member(body, "account") : std::nullopt;

    // The original `body` stays whole, since the symbol, timeframe and sample bars are still read
    // from it below. `requester` is erased with the rest and put back only if it passed the check
    // above.
    json cleaned = body;
    for (const char* key : {"account", "requester", "id", "login"})
        cleaned.erase(key);
    if (requester) cleaned["requester"] = *requester;
    // Set after the copy, so it overwrites any `by` the page sent.
    if (rule->name == "resume" || rule->name == "stop_all") cleaned["by"] = "human";

    acc::AccountRegistry& registry = *engine.registry;
    // Runs before a desk is picked, so the registry holds the new limits even if the active
    // account then refuses because it is not connected.
    if (rule->name == "limits") keep_limits(registry, cleaned);
    const std::string tf = bot_timeframe(body);
    const bool wants_bars = rule->name == "bot_start" || rule->name == "bot_restart";

    // "demo" stands for the paper desk when no live account is active, so a target of "demo" then
    // equals the active id and takes the ordinary path below.
    const auto active = acc::active_live_account(registry);
    const std::string active_id = active ? acc::account_id(*active) : "demo";

    // No bars are added in this branch: neither bot_start nor bot_restart may name an account, so
    // `target` is empty for them.
    if (target && *target != active_id) {
        if (*target == "demo") return to_paper_desk(engine, std::move(cleaned));
        const auto account = acc::find_account(registry, *target);
        if (!account) return app::Reply::of(refusal("that account is not in Tovik any more"));
        const std::string status = acc::account_status(*account);
        if (status != "connected") {
            return app::Reply::of(
                refusal(account_label(*account, "the account") + " is " + status));
        }
        // Another account's broker may use a different name for the market, so the symbol is
        // matched against that account's own list, and no match refuses the command before it is
        // sent. A missing or empty symbol skips this.
        if (const auto symbol = text_member(cleaned, "symbol"); symbol && !symbol->empty()) {
            const auto mapped = resolve_broker_symbol(*symbol, acc::account_symbols(*account));
            if (!mapped) {
                return app::Reply::of(refusal(account_label(*account, "that account") +
                                              " has no market like " + *symbol));
            }
            cleaned["symbol"] = *mapped;
        }
        json reply = acc::send_order_to_terminal(*account, std::move(cleaned));
        // Marks which account answered; a reply that is not an object cannot hold the member and
        // passes unchanged.
        if (reply.is_object()) reply["account"] = *target;
        return app::Reply::of(std::move(reply));
    }

    if (!active) {
        // The bars are fetched before the command is sent, so a failure here means the desk never
        // sees the start. They replace any `bars` the page sent.
        if (wants_bars) {
            auto bars = sample_rig_bars(engine, body);
            if (!bars) return app::Reply::reject(bars.error);
            cleaned["bars"] = std::move(*bars.value);
        }
        return to_paper_desk(engine, std::move(cleaned));
    }
    const std::string status = acc::account_status(*active);
    if (status != "connected") {
        return app::Reply::of(refusal(account_label(*active, "the account") + " is " + status));
    }
    // The live counterpart of the sample bars above: the account's own bars, updated first, cut to
    // the same limit and put in the same JSON form.
    if (wants_bars) {
        const std::string symbol = text_member(body, "symbol").value_or("");
        auto fresh = acc::update_account_bars(*active, symbol, tf);
        if (!fresh.bars) return app::Reply::reject(fresh.error);
        acc::BarList& list = *fresh.bars;
        if (list.size() > kBotBars) list.erase(list.begin(), list.end() - kBotBars);
        cleaned["bars"] = bars_to_json(list);
    }
    return app::Reply::of(acc::send_order_to_terminal(*active, std::move(cleaned)));
}

}  // namespace tovik::host
