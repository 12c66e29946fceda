// The account routes' handlers: select, autostart, remove, open, reconnect and close. Each
// answers {"ok": true, ...} or {"ok": false, "error"}.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/registry.hpp"

namespace tovik::accounts {

// A body's `id`, or the empty text.
std::string body_id(const nlohmann::json& body);

nlohmann::json select_account(AccountRegistry& registry, const std::string& id);
nlohmann::json set_autostart(AccountRegistry& registry, const std::vector<std::string>& ids);
nlohmann::json remove_account(AccountRegistry& registry, const std::string& id);
// Stops the account and connects it again; open and reconnect are the same.
nlohmann::json reconnect_account(AccountRegistry& registry, const std::string& id);
nlohmann::json close_account(AccountRegistry& registry, const std::string& id);

}  // namespace tovik::accounts
