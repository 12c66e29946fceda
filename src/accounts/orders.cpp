/*
 * Carries orders from the desk to the terminal and brings the results back to the desk and to the
 * caller. send_order_to_terminal gives the desk a command and gets a nonce in "sent"; the desk's
 * "send" event runs execute_desk_orders on another thread, which asks the bridge and delivers the
 * result under the same nonce. Either side may come first, so order_results holds both waiting
 * callers and results not yet claimed, under one lock.
 */
#include "accounts/orders.hpp"

#include <future>
#include <thread>

#include "accounts/link.hpp"
#include "accounts/sync.hpp"
#include "core/json_member.hpp"

namespace tovik::accounts {

using nlohmann::json;

namespace {

std::optional<std::uint64_t> non_negative(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// The forms are tried in order and the first match wins; nothing usable gives no order. Closing
// several tickets gets 2 s more for each, so five tickets wait 25 s.
std::optional<BridgeOrder> bridge_order_of(const json& send) {
    if (!send.is_object()) return std::nullopt;
    if (const json tickets = member_or_null(send, "close_many"); tickets.is_array())
        return BridgeOrder{{{"type", "close_many"}, {"tickets", tickets}},
                           15.0 + 2.0 * static_cast<double>(tickets.size()),
                           false};
    if (const json payload = member_or_null(send, "payload"); payload.is_string()) {
        const json nonce = member_or_null(send, "nonce");
        // The nonce may be missing, but one that is present must be a whole number of 0 or more,
        // since the result is delivered under it. Otherwise the payload is passed over and the
        // later forms are tried.
        if (nonce.is_null() || non_negative(nonce))
            return BridgeOrder{{{"type", "order_request"},
                                {"payload", payload},
                                {"sig", member_or_null(send, "sig")}},
                               15.0,
                               true};
    }
    if (const auto ticket = non_negative(member_or_null(send, "cancel")))
        return BridgeOrder{{{"type", "cancel"}, {"ticket", *ticket}}, 15.0, false};
    // Only the JSON value true counts, not 1 or "true".
    if (member_or_null(send, "flatten") == json(true))
        return BridgeOrder{{{"type", "flatten"}}, 15.0, false};
    return std::nullopt;
}

// A result object from the terminal is passed on unchanged, even when it tells of a refusal.
// Without one, a result is built from the reply's error.
json order_result_of(const json& reply) {
    if (reply.is_object() && reply.contains("result") && reply["result"].is_object())
        return reply["result"];
    json result = {{"ok", false}, {"refused", member_or_null(reply, "error")}};
    // Written but never answered: the terminal may have filled it. A failed write ("not
    // connected") never left the host and is a plain refusal.
    if (member_or_null(reply, "type") == "error" && member_or_null(reply, "error") == kNoAnswer)
        result["unknown"] = true;
    return result;
}

json reply_with_result(json reply, const json& result) {
    // Only a literal true approves; a result without "ok" is not taken as filled. "unknown" counts
    // only when "ok" is not true.
    const bool ok = member_or_null(result, "ok") == json(true);
    const bool unknown = !ok && member_or_null(result, "unknown") == json(true);
    reply["ok"] = ok;
    reply["decision"] = ok ? "approved" : unknown ? "unknown" : "refused";
    reply["ticket"] = member_or_null(result, "order");
    reply["price"] = member_or_null(result, "price");
    reply["terminal"] = result;
    if (!ok) {
        // The error text is the host's refusal if there is one, then the terminal's comment, then
        // a fixed text, so a failed order always has one.
        const json refused = member_or_null(result, "refused");
        const json comment = member_or_null(result, "comment");
        reply["error"] = refused.is_string()   ? refused
                         : comment.is_string() ? comment
                                               : json("refused by the terminal");
    } else {
        reply.erase("error");
    }
    return reply;
}

void deliver_order_result(AccountRuntime& account, std::uint64_t nonce, json result,
                          std::chrono::milliseconds keep) {
    const auto now = std::chrono::steady_clock::now();
    ReplySlot slot = account.order_results.with([&](OrderResults& r) -> ReplySlot {
        // Old unclaimed results are cleared at each delivery, so those that nobody fetches do not
        // pile up.
        std::erase_if(r.unclaimed, [&](const auto& e) { return now - e.second.second > keep; });
        if (auto it = r.waiters.find(nonce); it != r.waiters.end()) {
            ReplySlot s = std::move(it->second);
            r.waiters.erase(it);
            return s;
        }
        r.unclaimed[nonce] = {result, now};
        return nullptr;
    });
    // The promise is fulfilled after the lock is released, so the woken caller does not meet a
    // held lock.
    if (slot) slot->set_value(std::move(result));
}

void execute_desk_orders(std::shared_ptr<AccountRuntime> account, json send) {
    account->orders_in_flight.fetch_add(1);
    if (const auto order = bridge_order_of(send)) {
        const json reply = bridge_request(*account, order->request, order->wait_s);
        if (order->order_form) {
            const json result = order_result_of(reply);
            const std::uint64_t nonce = non_negative(member_or_null(send, "nonce")).value_or(0);
            // This waits for the desk's answer or its timeout, so the desk is told of the result
            // before the caller is.
            account_desk_request(*account, {{"cmd", "sent"}, {"nonce", nonce}, {"result", result}});
            deliver_order_result(*account, nonce, result, link_wait(15));
        }
        // close_many, cancel and flatten reach the desk through the sync below.
    }
    // fetch_sub returns the count before the decrement, so 1 means that this was the last order in
    // flight. Of three running together, those that see 3 and 2 skip the sync and the last one
    // does it for all.
    if (account->orders_in_flight.fetch_sub(1) == 1) sync_account(*account);
}

json send_order_to_terminal(AccountRuntime& account, json command) {
    json reply = account_desk_request(account, std::move(command));
    const auto nonce =
        reply.is_object() ? non_negative(member_or_null(reply, "sent")) : std::nullopt;
    // Without a nonce no order is under way to wait for, so the desk's own answer, a refusal or a
    // timeout, goes back as it is.
    if (!nonce) return reply;
    auto slot = std::make_shared<std::promise<json>>();
    auto future = slot->get_future();
    // Looking for an early result and registering the waiter happen under one lock; between two
    // separate locks a result could be stored as unclaimed while the caller waits in vain.
    const auto early = account.order_results.with([&](OrderResults& r) -> std::optional<json> {
        if (auto it = r.unclaimed.find(*nonce); it != r.unclaimed.end()) {
            json result = std::move(it->second.first);
            r.unclaimed.erase(it);
            return result;
        }
        r.waiters[*nonce] = slot;
        return std::nullopt;
    });
    if (early) return reply_with_result(std::move(reply), *early);
    if (future.wait_for(link_wait(15)) == std::future_status::ready)
        return reply_with_result(std::move(reply), future.get());
    // Nothing left to erase means that the order thread already holds the slot. It sets the value
    // after releasing the lock, so the get below may block for a moment.
    const bool taken =
        account.order_results.with([&](OrderResults& r) { return r.waiters.erase(*nonce) == 0; });
    // Taken out by the order thread between the wait's end and the removal: its result counts.
    if (taken) return reply_with_result(std::move(reply), future.get());
    // The order may still be filled, so the decision becomes "unknown" and not "refused".
    return reply_with_result(
        std::move(reply),
        {{"ok", false}, {"refused", "no answer from the terminal within 15 s"}, {"unknown", true}});
}

}  // namespace tovik::accounts
