// The account sync: the terminal's status, account, positions, pending orders and deals handed to
// the account desk as one "sync", once a second and after each batch of orders.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/registry.hpp"

namespace tovik::accounts {

// The "from" of the history request: 30 days before now, in whole seconds.
std::int64_t history_from(std::int64_t now_ms);

// The sync line from the five replies.
nlohmann::json sync_line(const nlohmann::json& status, const nlohmann::json& account,
                         const nlohmann::json& positions, const nlohmann::json& orders,
                         const nlohmann::json& history);

// One sync; the error "the terminal switched to account ..." when the terminal is signed in to
// another account. A bridge that does not answer ends it quietly with nothing sent.
std::optional<std::string> sync_account(AccountRuntime& account);

// The account's sync thread: a sync a second until the runtime goes or stops; a switched account
// is stopped and "locked".
void sync_loop(std::weak_ptr<AccountRuntime> account);

}  // namespace tovik::accounts
