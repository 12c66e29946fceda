// POST "/api/gw": the small cloud services of the gateway (news, calendar, search, page fetch,
// change log, feeds, following, phone relay) through one checked table of request kinds.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::assistant {

// Exactly `size` characters of the URL-safe base64 alphabet A-Z a-z 0-9 - _.
bool url_safe_token(std::string_view text, std::size_t size);

// A phone-link room id: 22 characters of A-Z a-z 0-9 - _.
bool check_room_id(std::string_view room);

// A feed id: 3 to 32 characters of a-z 0-9 -, not beginning with "-".
bool valid_feed_id(std::string_view feed);

struct RelayRequest {
    std::string method;  // empty: answered without the gateway
    std::string path;
    std::optional<nlohmann::json> body;
    std::optional<nlohmann::json> answer;  // the reply when no gateway request is made
};

// The gateway request (or the immediate answer) for a relay body; pure, no key needed. The live
// link kinds are not among them.
RelayRequest relay_request(const nlohmann::json& body);

nlohmann::json gateway_relay(app::App& app, const nlohmann::json& body);
app::Reply handle_gateway_relay(app::App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::assistant
