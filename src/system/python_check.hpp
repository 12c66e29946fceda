// What Python this PC has for MT5 accounts and scripts (GET /api/system), and pip installing what
// is missing for the user (POST /api/system/install). Both always answer with a value.
#pragma once
#include <chrono>

#include <nlohmann/json.hpp>

namespace tovik::system {

// The probe of `find_python`, ended after `limit` (then the no-Python answer).
nlohmann::json python_check(std::chrono::milliseconds limit = std::chrono::seconds(20));

// pip for the missing packages, ended after `limit`, then the check again.
nlohmann::json install_python_packages(
    std::chrono::milliseconds limit = std::chrono::seconds(300),
    std::chrono::milliseconds probe_limit = std::chrono::seconds(20));

}  // namespace tovik::system
