// Authenticated JSON exchanges with the maker's gateway, every outcome turned into the reply's
// JSON or one sentence for the user.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/http_client.hpp"
#include "state/app.hpp"

namespace tovik::gateway {

constexpr const char* kClientHeader = "Tovik-Client: tovik-markets/0.3.0";
constexpr const char* kUnreachable = "Could not reach the Tovik gateway. Check your connection.";
constexpr const char* kUnexpected = "The gateway returned an unexpected response.";

struct GatewayResult {
    std::optional<nlohmann::json> value;  // the reply on success
    std::string error;                    // the sentence otherwise
    std::string text;                     // the reply body as received (for ordered reads)
    bool ok() const { return value.has_value(); }
};

// Adds the client header to a request being built.
HttpRequest& add_client_header(HttpRequest& req);

// Adds "Authorization: Bearer KEY" when the address may carry the key; false (nothing added) when
// it may not (plain http to another machine).
bool add_bearer(HttpRequest& req, const std::string& key);

// The sentence for a reply whose status is not 200, from its body text and status.
std::string gateway_error_text(long status, const std::string& body);

// What gateway_request makes of a transport outcome.
GatewayResult gateway_outcome(const HttpResponse& res);

// `method` on the gateway base followed by `path`, with the bearer key, the client header, a 20 s
// time-out over the whole exchange and `body` as JSON when given.
GatewayResult gateway_request(const app::HttpClient& client, const std::string& method,
                              const std::string& path, const std::string& key,
                              const nlohmann::json* body);

// The body as JSON text; invalid UTF-8 in texts is replaced rather than refused.
std::string json_text(const nlohmann::json& body);

}  // namespace tovik::gateway
