// The level commands of the assistant and the AI agents, and the proposals waiting for the user.
#include <algorithm>
#include <cmath>

#include "desk/desk_commands.hpp"
#include "desk/rigs.hpp"
#include "desk/state.hpp"

namespace tovik::desk {

namespace {

// Reads a whole number from 1 to 9e15, or nothing when the key is missing or its value is not such
// a number. The value passes through a double, which holds every whole number up to 2^53 (about
// 9.007e15) exactly, so under this bound no id is rounded into another. 7 and 7.0 both give 7;
// 7.5, 0 and "7" give nothing.
std::optional<std::int64_t> whole_field(const json& cmd, const char* key) {
    auto it = cmd.find(key);
    if (it == cmd.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (!std::isfinite(v) || v < 1 || v > 9e15 || std::floor(v) != v) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

json opt(const std::optional<double>& v) {
    return v ? json(*v) : json(nullptr);
}

}  // namespace

// The command that a confirm would run is left out of this view. Empty bot fields and unset
// numbers go out as null, so the keys are the same for every proposal.
json proposal_json(const Proposal& p) {
    json reasons = json::array();
    for (const auto& r : p.reasons)
        reasons.push_back({{"text", r}});
    return {{"id", p.id},
            {"requester", p.requester},
            {"bot", p.bot.empty() ? json(nullptr) : json(p.bot)},
            {"bot_name", p.bot_name.empty() ? json(nullptr) : json(p.bot_name)},
            {"kind", p.kind},
            {"action", p.action},
            {"symbol", p.symbol},
            {"side", p.side},
            {"volume", opt(p.volume)},
            {"sl", opt(p.sl)},
            {"tp", opt(p.tp)},
            {"risk", opt(p.risk)},
            {"level", p.level},
            {"at_ms", p.at_ms},
            {"reasons", std::move(reasons)}};
}

// Takes the proposal by value and overwrites its id and time, so what the caller put there does
// not count.
json propose(Desk& d, Proposal p, Effects& fx) {
    p.id = d.next_proposal++;
    p.at_ms = desk_now(d);
    // "bot:" is four characters, so "bot:x1" gives the bot "x1". When no rig has that id, the name
    // the proposal came with stays.
    if (p.requester.rfind("bot:", 0) == 0) {
        p.bot = p.requester.substr(4);
        if (const Rig* r = find_rig(d, p.bot)) p.bot_name = r->name;
        // A bot has one proposal waiting at most: its new one replaces the old, whose number can
        // then no longer be confirmed.
        std::erase_if(d.proposals, [&](const Proposal& q) { return q.bot == p.bot; });
    }
    // Room is made before the new one goes in, so the queue never ends above kMostProposals; the
    // oldest go first.
    while (d.proposals.size() >= kMostProposals)
        d.proposals.pop_front();
    json event = proposal_json(p);
    event["ev"] = "proposal";
    fx.events.push_back(std::move(event));
    fx.changed = true;
    json reply = {{"ok", true},
                  {"decision", "proposal"},
                  {"proposal", p.id},
                  {"reasons", reasons_json(p.reasons)},
                  {"level", p.level}};
    // Last, because the event and the reply above still read from p.
    d.proposals.push_back(std::move(p));
    return reply;
}

void cmd_agent_level(Desk& d, const json& cmd, Effects& fx) {
    Grant g;
    // Read into a local grant, so a refused command leaves the present level and mandate as they
    // were.
    if (auto why = read_grant(cmd, false, &g)) return fail(fx, *why);
    d.autonomy.agent = std::move(g);
    fx.changed = true;
    fx.reply = {{"ok", true},
                {"level", level_name(d.autonomy.agent.level)},
                {"mandate", mandate_json(d.autonomy.agent.mandate)}};
}

void cmd_worker_level(Desk& d, const json& cmd, Effects& fx) {
    std::string id = text_field(cmd, "worker").value_or("");
    if (!valid_worker(id))
        return fail(fx,
                    "The worker must be ab_ or fd_ followed by 1 to 36 letters, digits, - or _.");
    Grant g;
    if (auto why = read_grant(cmd, false, &g)) return fail(fx, *why);
    // A worker without an entry counts as suggest with no mandate, so storing that would only grow
    // the map. Suggest with a mandate is kept.
    if (g.level == Level::suggest && !g.mandate)
        d.autonomy.workers.erase(id);  // the level everyone starts at
    else
        d.autonomy.workers[id] = g;
    fx.changed = true;
    fx.reply = {{"ok", true},
                {"worker", id},
                {"level", level_name(g.level)},
                {"mandate", mandate_json(g.mandate)}};
}

void cmd_confirm(Desk& d, const json& cmd, Effects& fx) {
    auto id = whole_field(cmd, "proposal");
    // Without a readable number nothing matches, and the search ends in the refusal below.
    auto it = std::find_if(d.proposals.begin(), d.proposals.end(),
                           [&](const Proposal& p) { return id && p.id == *id; });
    if (it == d.proposals.end())
        return fail(fx, id ? "There is no proposal " + std::to_string(*id) + " waiting."
                           : "The confirm needs the number of a proposal.");
    // Copied first, since the erase destroys the proposal. It is gone before its command runs, so
    // a confirm uses it up even when the handler then refuses.
    json command = it->command;
    d.proposals.erase(it);
    fx.changed = true;
    Handler h = find_handler(command.value("cmd", ""));
    if (!h) return fail(fx, "The proposal cannot be run.");
    // The whole gate again at the price now; only the sender's level no longer holds it back.
    d.confirming = true;
    // The handler writes its answer into the same fx, and that becomes the reply to the confirm.
    // The flag must be down again afterwards, or later commands would run as confirmed.
    h(d, command, fx);
    d.confirming = false;
}

void cmd_dismiss(Desk& d, const json& cmd, Effects& fx) {
    // Only a literal true picks the note; with "note": false the command goes on to look for a
    // proposal.
    if (auto note = cmd.find("note"); note != cmd.end() && *note == true) {
        if (d.account_note.empty()) return fail(fx, "There is no note to dismiss.");
        d.account_note.clear();
        d.mark.note_changed = true;
        fx.changed = true;
        fx.reply = {{"ok", true}, {"note", true}};
        return;
    }
    auto id = whole_field(cmd, "proposal");
    auto before = d.proposals.size();
    std::erase_if(d.proposals, [&](const Proposal& p) { return id && p.id == *id; });
    if (d.proposals.size() == before)
        return fail(fx, id ? "There is no proposal " + std::to_string(*id) + " waiting."
                           : "The dismiss needs the number of a proposal.");
    fx.changed = true;
    // Something was erased, which needs a number that matched, so id holds a value here.
    fx.reply = {{"ok", true}, {"proposal", *id}};
}

json autonomy_state(const Desk& d) {
    json workers = json::array();
    for (const auto& [id, g] : d.autonomy.workers)
        workers.push_back({{"id", id},
                           {"level", level_name(g.level)},
                           {"mandate", mandate_json(g.mandate)},
                           {"trades_today", trades_today(d, "worker:" + id)}});
    // The mandate's own number of trades, shown beside today's count; null when the agent has no
    // mandate.
    json trades = d.autonomy.agent.mandate ? json(d.autonomy.agent.mandate->trades) : json(nullptr);
    return {{"agent",
             {{"level", level_name(d.autonomy.agent.level)},
              {"mandate", mandate_json(d.autonomy.agent.mandate)},
              {"trades_today", trades_today(d, "agent")},
              {"trades", trades}}},
            {"workers", std::move(workers)}};
}

}  // namespace tovik::desk
