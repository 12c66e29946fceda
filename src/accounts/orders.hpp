// A live account's orders: the desk's "send" lines carried to the bridge, the terminal's results
// back to the desk and to the page call that waits for them, and the reply the page gets.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "accounts/registry.hpp"

namespace tovik::accounts {

// The bridge request of a "send" line and its wait in seconds; none when it fits no form.
struct BridgeOrder {
    nlohmann::json request;
    double wait_s = 15;
    bool order_form = false;  // its result goes back to the desk and the waiting call
};
std::optional<BridgeOrder> bridge_order_of(const nlohmann::json& send);

// The order result of the bridge's reply to an order request. A request that reached the bridge
// and went unanswered is marked `unknown`: the terminal may have filled it.
nlohmann::json order_result_of(const nlohmann::json& bridge_reply);

// The desk's reply with the terminal's result folded in.
nlohmann::json reply_with_result(nlohmann::json desk_reply, const nlohmann::json& result);

// Hands a result to the call waiting under the nonce, or keeps it for one that comes within
// `keep`; results older than that are dropped.
void deliver_order_result(AccountRuntime& account, std::uint64_t nonce, nlohmann::json result,
                          std::chrono::milliseconds keep);

// Body of one order thread per "send" line. The last one in flight runs one sync.
void execute_desk_orders(std::shared_ptr<AccountRuntime> account, nlohmann::json send);

// The live account's path of a desk command: the desk's reply, and for an order it handed the
// terminal, the terminal's result within 15 s.
nlohmann::json send_order_to_terminal(AccountRuntime& account, nlohmann::json command);

}  // namespace tovik::accounts
