// Adding a MetaTrader 5 account: the checks, the record, the stored sign-in and the first connect.
#pragma once
#include <nlohmann/json.hpp>

#include "accounts/registry.hpp"

namespace tovik::accounts {

// POST /api/accounts/add: {"ok": true, "id"} or {"ok": false, "error"} (with "exists" and "id"
// for a duplicate). A failed add stores nothing.
nlohmann::json add_account(AccountRegistry& registry, const nlohmann::json& body);

}  // namespace tovik::accounts
