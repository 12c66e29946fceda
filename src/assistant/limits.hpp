// The signed-in user's usage windows, reshaped for the page's usage rings.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::assistant {

nlohmann::json limit_window(const std::string& name, const nlohmann::json& used,
                            const nlohmann::json& limit, const nlohmann::json& reset);
nlohmann::json model_cap_entry(const std::string& model, const std::string& window,
                               const nlohmann::json& counts);
// UsageLimits from the gateway's answer to GET "/v1/usage", read in its own member order (the
// model windows keep the order the gateway wrote them in).
nlohmann::json usage_limits(const nlohmann::ordered_json& answer);

app::Reply handle_get_limits(app::App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::assistant
