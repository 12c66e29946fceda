// The desk's command handlers. Each fills the reply and the events of one command and says
// whether the account changed (then a "state" event follows).
#pragma once
#include <string>
#include <vector>

#include "desk/paper_desk.hpp"
#include "desk/proposals.hpp"

namespace tovik::desk {

struct Effects {
    json reply = json::object();
    std::vector<json> events;
    bool changed = false;
    std::string diagnostic;            // for standard error, when a line without `id` went wrong
    std::optional<std::int64_t> sent;  // the nonce of the order this command handed the terminal
    bool state_reply = false;          // the reply is the whole state, made when it is sent
};

using Handler = void (*)(Desk&, const json&, Effects&);

// The handler of a command name, or nullptr.
Handler find_handler(const std::string& cmd);

// A refused command's reply.
void fail(Effects& fx, std::string error);
// Who asked for a command ("human" when it does not say).
std::string requester_of(const json& cmd, const char* key = "requester");
std::string ticket_text(std::int64_t t);

// Shared with the quote step.
void log_decision(Desk& d, const std::string& requester, std::string action,
                  const std::vector<std::string>& reasons, std::optional<std::int64_t> ticket);
// The same with the decision word ("approved", "rejected", "proposal").
void log_entry(Desk& d, const std::string& requester, std::string action, const std::string& result,
               const std::vector<std::string>& reasons, std::optional<std::int64_t> ticket);
void opened_event(Effects& fx, const Position& p);
void closed_event(Effects& fx, const ClosedTrade& t);
// Runs a new order through the gate and, approved, fills it (market) or books it (pending);
// returns the reply fields.
json place_order(Desk& d, const OrderRequest& o, const std::string& comment,
                 std::optional<std::int64_t> expires_ms, Effects& fx);
// Closes `volume` of the position at index `index` at the market now; the closed trade's fields.
ClosedTrade close_at_market(Desk& d, std::size_t index, double volume, const std::string& reason,
                            Effects& fx);

// Check 13, the autonomy of the sender (autonomy.cpp). An order that passed every other check is
// placed, proposed or refused; so is a close, change or plan of a position `owner` opened.
struct Verdict {
    enum Kind { pass, propose, refuse } kind = pass;
    std::vector<std::string> reasons;
    std::string level;  // the sender's, empty for the user
};
const Grant* grant_of(const Desk& d, const std::string& requester);  // nullptr: the user
Verdict order_verdict(const Desk& d, const OrderRequest& o, const SymbolSpec& s,
                      const Decision& dec);
Verdict change_verdict(const Desk& d, const std::string& requester, const std::string& owner);
// A sender at "free" skips the user's own rules.
bool free_sender(const Desk& d, const std::string& requester);
int trades_today(const Desk& d, const std::string& requester);
void count_trade(Desk& d, const std::string& requester);

// Keeps a proposal (one per rig, the newest replacing it; the oldest go past the most kept),
// sends its event and answers as a command that waits.
json propose(Desk& d, Proposal p, Effects& fx);
json reasons_json(const std::vector<std::string>& reasons);
// A close, change or plan of position `p` that waits as a proposal, or is refused, for the level
// of the command's requester: true when it does (the reply is set).
bool change_waits(Desk& d, const json& cmd, const Position& p, const std::string& kind,
                  const std::string& action, Effects& fx);
json refused(const std::vector<std::string>& reasons);
// A price field: absent or null is none; false when it is anything but a number above 0.
bool price_field(const json& cmd, const char* key, std::optional<double>& out);
json opt_price(const std::optional<double>& v);
std::string order_action(const SymbolSpec* s, const OrderRequest& o);
const Quote* quote_of(const Desk& d, const std::string& symbol);

// Level, proposal and trigger commands (levels.cpp, triggers.cpp); rig commands (rigs.cpp).
void cmd_agent_level(Desk& d, const json& cmd, Effects& fx);
void cmd_worker_level(Desk& d, const json& cmd, Effects& fx);
void cmd_confirm(Desk& d, const json& cmd, Effects& fx);
void cmd_dismiss(Desk& d, const json& cmd, Effects& fx);
void cmd_arm(Desk& d, const json& cmd, Effects& fx);
void cmd_disarm(Desk& d, const json& cmd, Effects& fx);
// Fires the triggers of the quote's market and drops the expired ones.
void run_triggers(Desk& d, const std::string& symbol, const Quote& q, Effects& fx);

// The quote step (quote_step.cpp): what one quote does to the account.
void cmd_quote(Desk& d, const json& cmd, Effects& fx);

}  // namespace tovik::desk
