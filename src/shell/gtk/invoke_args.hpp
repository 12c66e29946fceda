// The page's invocation as the window's bridge hands it over: {"command", "args"} as JSON text.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovik::shell::gtk {

struct InvokeCall {
    std::string method;
    std::string path;
    nlohmann::json body;  // null when the page sent none
    std::string error;    // not empty: the call is rejected with this text
};

// Checks the command and its arguments: "markets_call" with text `method` and `path`.
InvokeCall parse_invoke(std::string_view message);

}  // namespace tovik::shell::gtk
