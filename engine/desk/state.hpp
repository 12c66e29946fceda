// The JSON forms of the account: the DeskState the page shows and the `saved` account that
// "restore" takes back.
#pragma once
#include <optional>
#include <string>

#include "desk/paper_desk.hpp"

namespace tovik::desk {

json position_json(const Position& p);
json order_json(const PendingOrder& o);
json trade_json(const ClosedTrade& t);
json log_entry_json(const LogEntry& e);

json desk_state(const Desk& d);
// The same as compact text, as `desk_state(d)` dumps, made without building its long lists again.
std::string desk_state_text(const Desk& d, const json& extra = json::object());
// `agent` and `workers`: the levels the desk holds for the assistant and the AI agents.
json autonomy_state(const Desk& d);
// The account's balance, day, ticket counter and kill switch, as the saved forms carry them.
void put_account_totals(json& out, const Desk& d);
// `version` 1, the account's numbers, Stop all, positions and orders: `saved` without its lists.
json account_head(const Desk& d, bool with_positions = true);
json saved_account(const Desk& d);

// Replaces the account, Stop all and the gate log by a saved account. Nothing changes and a
// sentence comes back when it does not read.
std::optional<std::string> restore_saved(Desk& d, const json& saved);

}  // namespace tovik::desk
