// The dispatcher's routes of MetaTrader 5 installs and sign-ins.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::mt5link {

// GET /api/mt5/terminals.
app::Reply handle_mt5_terminals(app::App& app, const std::string& path, const nlohmann::json& body);

// POST /api/mt5/credentials: the saved sign-in, or its error text rejects the call.
app::Reply handle_save_mt5_signin(app::App& app, const std::string& path,
                                  const nlohmann::json& body);

}  // namespace tovik::mt5link
