// The registry of linked MetaTrader 5 accounts: records, accounts.json, the runtimes, the views the
// page lists and the "accounts" event.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/locked.hpp"
#include "core/process.hpp"

namespace tovik::accounts {

// Sends "markets:event" {type, data} to the window "main".
using EventEmitter = std::function<void(const std::string& type, const nlohmann::json& data)>;

// Request id to the one-shot slot of the reply that request waits for.
using PendingReplies =
    Locked<std::map<std::uint64_t, std::shared_ptr<std::promise<nlohmann::json>>>>;

// An account's waiting requests by the id's text, so the bridge's N and the desk's "dN" share one
// map without ever meeting.
using ReplySlot = std::shared_ptr<std::promise<nlohmann::json>>;
using ReplySlots = Locked<std::map<std::string, ReplySlot>>;

struct AccountRegistry;

// The terminal's results of the orders a desk sent, by nonce: the waiting page calls, and results
// that came before their waiter (kept for the waiter's window).
struct OrderResults {
    std::map<std::uint64_t, ReplySlot> waiters;
    std::map<std::uint64_t, std::pair<nlohmann::json, std::chrono::steady_clock::time_point>>
        unclaimed;
};

struct AccountStatus {
    std::string word = "closed";  // "closed", "starting", "connected", "locked", "stopped"
    std::optional<std::string> message;
};

// The live state of one account, shared by the registry, the account's threads and running calls.
struct AccountRuntime : std::enable_shared_from_this<AccountRuntime> {
    AccountRuntime(nlohmann::json rec, std::weak_ptr<AccountRegistry> reg)
        : record(std::move(rec)), registry(std::move(reg)) {}

    const nlohmann::json record;  // kept exactly as stored, unknown keys included
    const std::weak_ptr<AccountRegistry> registry;
    Locked<AccountStatus> status;
    Locked<nlohmann::json> snapshot;  // the last desk state; null before the first
    Locked<nlohmann::json> symbols{nlohmann::json::array()};
    Locked<std::map<std::string, nlohmann::json>> quotes;
    Locked<std::optional<Child>> bridge_child;
    Locked<std::optional<Child>> desk_child;
    Locked<int> desk_input{-1};
    Locked<int> bridge_socket{-1};
    Locked<std::string> bridge_token;
    std::shared_ptr<ReplySlots> pending = std::make_shared<ReplySlots>();
    std::atomic<std::uint64_t> next_request_id{1};
    Locked<OrderResults> order_results;
    std::atomic<int> orders_in_flight{0};
    std::atomic<bool> running{false};
    // Moved on by every stop: a connect or a reader of an older generation has been stopped.
    std::atomic<std::uint64_t> generation{0};
};

using RuntimeList = std::vector<std::shared_ptr<AccountRuntime>>;

struct AccountRegistry : std::enable_shared_from_this<AccountRegistry> {
    std::filesystem::path accounts_file;
    std::string engine_exe;
    EventEmitter emit;
    Locked<std::string> active_id{"demo"};
    Locked<RuntimeList> accounts;
    Locked<nlohmann::json> desk_limits;  // the last "limits" desk command; null until one
    Locked<std::vector<std::string>> autostart;
    std::mutex save_lock;  // one accounts.json write at a time, each with the state of its moment
    std::mutex emit_lock;  // "accounts" events leave in the order their lists were built
    std::mutex add_lock;   // an add's duplicate checks and its append are one step
};

// Reads accounts.json (missing or malformed counts as empty) and builds the registry with one
// closed runtime per entry, in file order. Writes nothing.
std::shared_ptr<AccountRegistry> load_registry(std::filesystem::path accounts_file,
                                               std::string engine_exe, EventEmitter emit);

std::shared_ptr<AccountRuntime> new_account_runtime(nlohmann::json record,
                                                    std::weak_ptr<AccountRegistry> registry);

// Rewrites accounts.json with `active`, `accounts` and `autostart`; failures are silent.
void save_accounts(AccountRegistry& registry);

// {"ok": true, "active", "autostart", "accounts": [views in registry order]}.
nlohmann::json list_accounts(AccountRegistry& registry);
void emit_accounts(AccountRegistry& registry);
nlohmann::json account_view(const AccountRuntime& account);

std::string account_id(const AccountRuntime& account);
std::shared_ptr<AccountRuntime> find_account(AccountRegistry& registry, const std::string& id);
std::shared_ptr<AccountRuntime> active_live_account(AccountRegistry& registry);
// The active live account while its status word is exactly "connected".
std::shared_ptr<AccountRuntime> active_connected_account(AccountRegistry& registry);

std::string account_status(const AccountRuntime& account);
nlohmann::json account_snapshot(const AccountRuntime& account);
nlohmann::json account_symbols(const AccountRuntime& account);
nlohmann::json account_quotes(const AccountRuntime& account);

// Replaces word and message, then sends the whole account list as "accounts".
void set_account_status(AccountRuntime& account, std::string word,
                        std::optional<std::string> message = std::nullopt);

// Sets the running flag and, when it was clear, starts the account's connect thread; false when
// the flag was already set.
bool start_account(AccountRuntime& account);

// Waits up to `limit` until no connect thread runs; each ends soon after its account is stopped.
// Quit calls it so no connect outlives the libraries it uses at exit.
bool wait_for_connects(std::chrono::milliseconds limit);

// Moves the generation on, clears the running flag, shuts the bridge socket, closes the desk
// input, then kills and reaps the bridge and the desk. Never fails; leaves the status as it was.
void stop_account(AccountRuntime& account);

// Sends the event only while this very runtime is the active, connected account.
void emit_if_active(AccountRuntime& account, const std::string& type, const nlohmann::json& data);

// Drops every entry with the id; the caller holds the account-list lock.
void remove_account_entries(RuntimeList& accounts, const std::string& id);

// The string items of an array (at most 500), or nothing when absent or not an array.
std::optional<std::vector<std::string>> json_string_list(const nlohmann::json* value);

}  // namespace tovik::accounts
