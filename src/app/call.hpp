// What every area's handler needs of a call: its reply and the handler signature.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace tovik::app {

// A JSON value resolves the page's call; an error text rejects it.
struct Reply {
    bool resolved = true;
    nlohmann::json value;
    std::string error;
    static Reply of(nlohmann::json v) { return {true, std::move(v), {}}; }
    static Reply reject(std::string e) { return {false, nullptr, std::move(e)}; }
};

using Handler = Reply (*)(App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::app
