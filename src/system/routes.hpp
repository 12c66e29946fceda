// GET /api/system and POST /api/system/install as the dispatcher runs them.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::system {

app::Reply handle_python_check(app::App& app, const std::string& path, const nlohmann::json& body);
app::Reply handle_install_packages(app::App& app, const std::string& path,
                                   const nlohmann::json& body);

}  // namespace tovik::system
