/*
 * Polls the terminal through the bridge with five requests in turn and hands the replies to the
 * account desk as one message. sync_account reports an error just for a switched account; an
 * unanswered status ends that round and sync_loop tries again. The loop serves a single generation
 * of its account, so a stop or a reconnect ends it.
 */
#include "accounts/sync.hpp"

#include <thread>

#include "accounts/link.hpp"
#include "core/time.hpp"

namespace tovik::accounts {

using nlohmann::json;

namespace {

// A missing list becomes null, not an empty array, so "not known" stays distinct from "none open".
json list_of(const json& reply, const char* key) {
    return reply.is_object() && reply.contains(key) ? reply[key] : json(nullptr);
}

}  // namespace

std::int64_t history_from(std::int64_t now_ms) {
    // For example, 1'700'000'000'000 ms gives 1'700'000'000 - 2'592'000 = 1'697'408'000.
    return now_ms / 1000 - 2'592'000;
}

json sync_line(const json& status, const json& account, const json& positions, const json& orders,
               const json& history) {
    return {{"cmd", "sync"},
            {"status", status},
            {"account",
             account.is_object() && account.contains("account") ? account["account"] : account},
            {"positions", list_of(positions, "positions")},
            {"orders", list_of(orders, "orders")},
            {"deals", list_of(history, "deals")}};
}

std::optional<std::string> sync_account(AccountRuntime& account) {
    const json status = bridge_request(account, {{"type", "status"}}, 15);
    // Just the status reply can call off the sync; if a later request fails, the line still goes
    // out, with null for that list.
    if (status.is_object() && status.value("type", json()) == "error") return std::nullopt;
    // An explicit false is needed; a reply without the field does not count as a switch. Checking
    // here means no further data is requested from the wrong account.
    if (status.is_object() && status.value("account_match", json()) == json(false))
        return "the terminal switched to account " + status.value("login", json()).dump();
    const json acct = bridge_request(account, {{"type", "account"}}, 15);
    const json positions = bridge_request(account, {{"type", "positions"}}, 15);
    const json orders = bridge_request(account, {{"type", "orders"}}, 15);
    const json history =
        bridge_request(account, {{"type", "history"}, {"from", history_from(now_ms())}}, 15);
    account_desk_request(account, sync_line(status, acct, positions, orders, history));
    return std::nullopt;
}

void sync_loop(std::weak_ptr<AccountRuntime> weak) {
    std::uint64_t generation = 0;
    // If the runtime is already gone this stays 0, and the first pass of the loop returns.
    if (auto account = weak.lock()) generation = account->generation.load();
    while (true) {
        std::this_thread::sleep_for(link_wait(1));
        // Locked anew each pass and released during the sleep, so the loop does not keep a removed
        // account alive.
        auto account = weak.lock();
        // A stop, or a stop and a new connect with its own loop, ends this one.
        if (!account || !account->running.load() || account->generation.load() != generation)
            return;
        const auto error = sync_account(*account);
        if (!error) continue;
        // A stop that came during the sync owns the account now.
        if (account->generation.load() != generation) return;
        // Stopped before the status is set, so "locked" is announced once the bridge and desk have
        // been taken down.
        stop_account(*account);
        set_account_status(*account, "locked", *error);
        return;
    }
}

}  // namespace tovik::accounts
