// The desk's command handlers. Each fills the reply and the events of one command and says
// whether the account changed (then a "state" event follows).
#pragma once
#include <string>
#include <vector>

#include "desk/paper_desk.hpp"

namespace tovik::desk {

struct Effects {
    json reply = json::object();
    std::vector<json> events;
    bool changed = false;
    std::string diagnostic;            // for standard error, when a line without `id` went wrong
    std::optional<std::int64_t> sent;  // the nonce of the order this command handed the terminal
};

using Handler = void (*)(Desk&, const json&, Effects&);

// The handler of a command name, or nullptr.
Handler find_handler(const std::string& cmd);

// Shared with the quote step.
void log_decision(Desk& d, const std::string& requester, std::string action,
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

// The quote step (quote_step.cpp): what one quote does to the account.
void cmd_quote(Desk& d, const json& cmd, Effects& fx);

}  // namespace tovik::desk
