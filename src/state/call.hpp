// What every area's handler needs of a call: its reply, the handler signature and the call's
// exact path.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/app.hpp"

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

// The pages' one command as a front end is given it at start-up: runs the call and calls `done`
// once with the reply. So the front ends need nothing of the route table.
using MarketsCall = std::function<void(App& app, std::string method, std::string path,
                                       nlohmann::json body, std::function<void(Reply)> done)>;

// The JSON text of a resolved reply (true), or the text that rejects the call: the reply's error,
// or the serialiser's when the value cannot be written (invalid UTF-8 in a text).
bool reply_text(const Reply& reply, std::string& text);

// The exact path: the bytes before the first "?".
std::string_view exact_path(std::string_view path);

}  // namespace tovik::app
