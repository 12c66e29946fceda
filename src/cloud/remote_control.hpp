// GET "/api/control": the maker's remote control document, passed to the page with the running
// version, and the forced sign-out of sign-ins older than a given time.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::cloud {

nlohmann::json get_control(app::App& app);
app::Reply handle_get_control(app::App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::cloud
