// Cloud sync of the page's documents and the batch uploads of crash reports and answer reviews.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::cloud {

nlohmann::json cloud_sync(app::App& app, const nlohmann::json& body);

app::Reply handle_cloud_sync(app::App& app, const std::string& path, const nlohmann::json& body);
app::Reply handle_send_crash_reports(app::App& app, const std::string& path,
                                     const nlohmann::json& body);
app::Reply handle_send_reviews(app::App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::cloud
