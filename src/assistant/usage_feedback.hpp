// The page's usage report, reduced to a bounded snapshot, and the user's feedback package, both
// posted to the gateway.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::assistant {

// The bounded, whitelisted snapshot of a usage report; never fails. Reads the report in its own
// member order (the first 40 counters are the first 40 the page wrote).
nlohmann::json session_snapshot(const nlohmann::ordered_json& report);

// One item of `errors` as {msg, at}, or nothing.
std::optional<nlohmann::json> usage_error_entry(const nlohmann::ordered_json& item);

app::Reply handle_upload_usage(app::App& app, const std::string& path, const nlohmann::json& body);
app::Reply handle_send_feedback(app::App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::assistant
