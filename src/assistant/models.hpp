// The model catalogue, the ranking of models per kind of work, and the upload of call outcomes.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::assistant {

// One ModelEntry per gateway item, in order.
nlohmann::json model_catalogue(const nlohmann::json& items);

app::Reply handle_list_models(app::App& app, const std::string& path, const nlohmann::json& body);
app::Reply handle_model_rank(app::App& app, const std::string& path, const nlohmann::json& body);
app::Reply handle_model_stats(app::App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::assistant
