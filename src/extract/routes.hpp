// POST /api/extract as the dispatcher runs it.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::extract {

app::Reply handle_extract(app::App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::extract
