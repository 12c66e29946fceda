// The host router: everything that needs the trading engine.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::host {

// Runs on the blocking pool: starts the engine on the first call, then routes. A path no route
// serves is rejected with "unknown call " followed by the method, a blank and the exact path.
app::Reply host_blocking_call(app::App& app, const std::string& method, const std::string& path,
                              const nlohmann::json& body);

}  // namespace tovik::host
