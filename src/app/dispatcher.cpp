#include "app/dispatcher.hpp"

#include <boost/asio/post.hpp>

#include "app/crash.hpp"
#include "app/data_dir.hpp"
#include "app/shell_handlers.hpp"
#include "host/router.hpp"

namespace tovik::app {

namespace {

// The host's own paths. A handler of a later area is added here with it.
constexpr Route kGetRoutes[] = {
    {"GET", "/api/about", handle_about, RunsOn::task},
};

constexpr Route kPostRoutes[] = {
    {"POST", "/api/open", handle_open_link, RunsOn::task},
    {"POST", "/api/main/show", handle_show_main, RunsOn::task},
    // The checks are quick; the dialog blocks until the user answers, so the whole handler is
    // pooled.
    {"POST", "/api/save-file", handle_save_file, RunsOn::pool},
    {"POST", "/api/quit", handle_quit, RunsOn::task},
};

template <std::size_t N>
const Route* lookup(const Route (&table)[N], std::string_view path) {
    for (const Route& r : table) {
        if (r.path.size() == path.size() && r.path == path) return &r;
    }
    return nullptr;
}

// Workspace operations (every POST path under "/api/ws/" not in the table) belong to the workspace
// area; until it is built they fall through as the router would answer them.
Reply workspace_call(App& app, const std::string& method, const std::string& path,
                     const nlohmann::json& body) {
    const DataDir dir = data_dir();
    if (!dir.path) return Reply::reject(dir.error);
    return host::host_blocking_call(app, method, path, body);
}

enum class Target { route, workspace, router };

Target resolve(std::string_view method, std::string_view exact, const Route*& route) {
    route = find_route(method, exact);
    if (route) return Target::route;
    if (method == "POST" && exact.size() >= 8 && exact.starts_with("/api/ws/")) {
        return Target::workspace;
    }
    return Target::router;
}

Reply run(App& app, Target target, const Route* route, const std::string& method,
          const std::string& path, const nlohmann::json& body) {
    switch (target) {
        case Target::route:
            return route->handler(app, path, body);
        case Target::workspace:
            return workspace_call(app, method, path, body);
        case Target::router:
            break;
    }
    return host::host_blocking_call(app, method, path, body);
}

}  // namespace

bool reply_text(const Reply& reply, std::string& text) {
    if (!reply.resolved) {
        text = reply.error;
        return false;
    }
    try {
        text = reply.value.dump();
        return true;
    } catch (const nlohmann::json::exception& e) {
        text = e.what();
        return false;
    }
}

std::string_view exact_path(std::string_view path) {
    const auto q = path.find('?');
    return q == std::string_view::npos ? path : path.substr(0, q);
}

const Route* find_route(std::string_view method, std::string_view exact) {
    if (method == "GET") return lookup(kGetRoutes, exact);
    if (method == "POST") return lookup(kPostRoutes, exact);
    return nullptr;
}

Reply dispatch_markets_call(App& app, const std::string& method, const std::string& path,
                            const nlohmann::json& body) {
    const Route* route = nullptr;
    const Target target = resolve(method, exact_path(path), route);
    return run(app, target, route, method, path, body);
}

void markets_call(App& app, std::string method, std::string path, nlohmann::json body,
                  std::function<void(Reply)> done) {
    const Route* route = nullptr;
    const Target target = resolve(method, exact_path(path), route);
    auto job = [&app, target, route, method = std::move(method), path = std::move(path),
                body = std::move(body), done = std::move(done)]() mutable {
        Reply reply;
        try {
            reply = run(app, target, route, method, path, body);
        } catch (...) {
            const auto failure = std::current_exception();
            report_handler_failure(failure);
            std::string msg, location;
            describe_failure(failure, msg, location);
            reply = Reply::reject("the call failed: " + msg);
        }
        done(std::move(reply));
    };
    if (target == Target::route && route->runs_on == RunsOn::task) {
        boost::asio::post(app.tasks, std::move(job));
    } else {
        app.blocking.post(std::move(job));
    }
}

}  // namespace tovik::app
