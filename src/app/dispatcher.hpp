// The one command of the pages, `markets_call`, and its dispatcher with the route table of the
// host's own paths.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::app {

enum class RunsOn { task, pool };

struct Route {
    std::string_view method;
    std::string_view path;
    Handler handler;
    RunsOn runs_on;
};

// The route for a method and an exact path (the path before its first "?"); nullptr when the call
// goes on to the workspace branch or the host router. Allocates nothing.
const Route* find_route(std::string_view method, std::string_view exact_path);

// Where a call goes, in the dispatcher's order: a route of the table (then `route` is set), the
// workspace operations (POST under "/api/ws/"), or the host router (everything else).
enum class CallTarget { route, workspace, router };
CallTarget classify_call(std::string_view method, std::string_view exact_path, const Route*& route);

// The largest body a front door reads for a call (the path before its first "?"): the UI state
// document, a desk command (the desk's own line limit) and a job have theirs; pictures and files
// for the assistant and the extractor are larger; another POST takes as much as the UI state.
std::size_t body_limit(std::string_view method, std::string_view exact_path);

// The largest of them: for a body whose call is known only once it is read.
std::size_t largest_body_limit();

// Runs the call to its end on the calling thread (blocking routes included).
Reply dispatch_markets_call(App& app, const std::string& method, const std::string& path,
                            const nlohmann::json& body);

// The command as the front ends invoke it: runs as one task (or on the blocking pool for blocking
// routes) and calls `done` once with the reply, on a pool thread. An exception escaping a handler
// files a crash report and rejects the call with its description.
void markets_call(App& app, std::string method, std::string path, nlohmann::json body,
                  std::function<void(Reply)> done);

}  // namespace tovik::app
