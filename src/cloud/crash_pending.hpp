// The crash reports the host's crash hook left in the data folder, read once and then deleted.
#pragma once
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::cloud {

// Looks at the first 50 entries of `dir` as listed; every "crash-*.txt" among them is read,
// returned when it parses, and deleted either way. Nothing else is touched.
nlohmann::json pending_crash_reports(const std::filesystem::path& dir);

// GET /api/crash/pending: {ok: true, crashes}.
app::Reply handle_pending_crash_reports(app::App& app, const std::string& path,
                                        const nlohmann::json& body);

}  // namespace tovik::cloud
