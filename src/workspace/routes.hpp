// The workspace's calls as the dispatcher runs them: the state, the folder picker and every other
// POST under "/api/ws/".
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::workspace {

app::Reply handle_workspace_state(app::App& app, const std::string& path,
                                  const nlohmann::json& body);
app::Reply handle_pick_folder(app::App& app, const std::string& path, const nlohmann::json& body);
app::Reply handle_workspace_route(app::App& app, const std::string& path,
                                  const nlohmann::json& body);

}  // namespace tovik::workspace
