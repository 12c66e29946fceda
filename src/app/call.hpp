// What every area's handler needs of a call: its reply and the handler signature.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace tovik::app {

// A JSON value resolves the page's call; an error text rejects it. A rejection for a body the
// handler cannot take (a missing or malformed member) says so, so a front door can tell the
// caller's mistake (400) from the host's failure (500).
struct Reply {
    bool resolved = true;
    nlohmann::json value;
    std::string error;
    bool bad_request = false;
    static Reply of(nlohmann::json v) { return {true, std::move(v), {}, false}; }
    static Reply reject(std::string e) { return {false, nullptr, std::move(e), false}; }
    static Reply bad_body(std::string e) { return {false, nullptr, std::move(e), true}; }
};

using Handler = Reply (*)(App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::app
