// The Lens paths as the dispatcher runs them.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::lens {

// Gives the dispatcher one common signature for each Lens operation, with the app, path and body
// going in and a Reply coming out. The body matters only to the reading, the raw run and the
// install.
app::Reply handle_lens_status(app::App& app, const std::string& path, const nlohmann::json& body);
app::Reply handle_read_lens_scan(app::App& app, const std::string& path,
                                 const nlohmann::json& body);
app::Reply handle_lens_scan(app::App& app, const std::string& path, const nlohmann::json& body);
app::Reply handle_lens_read(app::App& app, const std::string& path, const nlohmann::json& body);
app::Reply handle_lens_run(app::App& app, const std::string& path, const nlohmann::json& body);
app::Reply handle_lens_install(app::App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::lens
