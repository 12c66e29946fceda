// POST "/api/ai": one assistant answer, streamed to the page, ending in one AiReply; and
// POST "/api/ai/stop".
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::assistant {

constexpr const char* kDefaultModel = "claude-opus-4.8";

// The page's reply from the call status, its JSON result, the requested model and the elapsed
// milliseconds.
nlohmann::json finish_ai_reply(int status, const nlohmann::json& reply, const std::string& model,
                               long long elapsed_ms);

// The sentence of a failed call.
std::string ai_error_text(int status, const nlohmann::json& reply);

nlohmann::json handle_ai_request(app::App& app, const nlohmann::json& body);
nlohmann::json stop_ai_request(app::App& app, const nlohmann::json& body);

app::Reply handle_ai(app::App& app, const std::string& path, const nlohmann::json& body);
app::Reply handle_ai_stop(app::App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::assistant
