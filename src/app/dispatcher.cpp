/*
 * Takes a call from a front end, decides by method and path who answers it, and hands the
 * handler's Reply back. classify_call looks the path up in two constant tables, then tries the
 * workspace prefix, and leaves the rest to the host router; run carries out that choice.
 * markets_call does this on one of the App's two executors and reports through a callback, while
 * dispatch_markets_call does it on the caller's thread. The body limits are a separate lookup by
 * the same exact path, so a front door can ask for them before it has a body. The tables are
 * constant, so lookups need no lock.
 */
#include "app/dispatcher.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "app/ui_state.hpp"
#include "assistant/ai_request.hpp"
#include "assistant/gateway_relay.hpp"
#include "assistant/limits.hpp"
#include "assistant/models.hpp"
#include "assistant/usage_feedback.hpp"
#include "auth/gateway_key.hpp"
#include "auth/sign_in.hpp"
#include "cloud/cloud_relays.hpp"
#include "cloud/crash_pending.hpp"
#include "cloud/remote_control.hpp"
#include "core/json_bounded.hpp"
#include "desktop/shell_handlers.hpp"
#include "extract/routes.hpp"
#include "host/router.hpp"
#include "lens/routes.hpp"
#include "mt5link/handlers.hpp"
#include "pairlink/routes.hpp"
#include "plugins/staging.hpp"
#include "state/crash.hpp"
#include "state/data_dir.hpp"
#include "system/routes.hpp"
#include "updates/updater.hpp"
#include "workspace/routes.hpp"

namespace tovik::app {

namespace {

// The host's own paths. A handler of a later area is added here with it.
constexpr Route kGetRoutes[] = {
    {"GET", "/api/about", handle_about, RunsOn::task},
    {"GET", "/api/update", handle_check_update, RunsOn::pool},
    {"GET", "/api/ui-state", load_ui_state, RunsOn::pool},
    {"GET", "/api/auth", auth::handle_auth_status, RunsOn::task},
    // Handlers that wait on the cloud (up to 20 s, or a whole streamed answer) are pooled, so
    // they cannot hold up the fixed call threads.
    {"GET", "/api/models", assistant::handle_list_models, RunsOn::pool},
    {"GET", "/api/limits", assistant::handle_get_limits, RunsOn::pool},
    {"GET", "/api/control", cloud::handle_get_control, RunsOn::pool},
    {"GET", "/api/model-rank", assistant::handle_model_rank, RunsOn::pool},
    {"GET", "/api/ws", workspace::handle_workspace_state, RunsOn::pool},
    {"GET", "/api/system", system::handle_python_check, RunsOn::pool},
    {"GET", "/api/mt5/terminals", mt5link::handle_mt5_terminals, RunsOn::task},
    {"GET", "/api/lens", lens::handle_lens_status, RunsOn::task},
    {"GET", "/api/lens/scan", lens::handle_read_lens_scan, RunsOn::task},
    {"GET", "/api/pair/key", pairlink::handle_read_pair_key, RunsOn::pool},  // D-Bus
    {"GET", "/api/crash/pending", cloud::handle_pending_crash_reports, RunsOn::task},
};

// A POST path under "/api/ws/" that needs its own handler must have a row here, as "/api/ws/pick"
// does, or it goes to the workspace operations. A new path also gets the default body limit unless
// kPostBodyLimits names it.
constexpr Route kPostRoutes[] = {
    {"POST", "/api/open", handle_open_link, RunsOn::task},
    {"POST", "/api/main/show", handle_show_main, RunsOn::task},
    {"POST", "/api/editor/open", handle_open_editor, RunsOn::task},
    // The checks are quick; the dialog blocks until the user answers, so the whole handler is
    // pooled.
    {"POST", "/api/save-file", handle_save_file, RunsOn::pool},
    {"POST", "/api/quit", handle_quit, RunsOn::task},
    {"POST", "/api/update/download", handle_download_update, RunsOn::pool},
    {"POST", "/api/update/install", handle_install_update, RunsOn::pool},
    // Up to 12 MiB of file writing; saves wait for each other.
    {"POST", "/api/ui-state", save_ui_state, RunsOn::pool},
    {"POST", "/api/usage", assistant::handle_upload_usage, RunsOn::pool},
    {"POST", "/api/ai", assistant::handle_ai, RunsOn::pool},
    {"POST", "/api/ai/stop", assistant::handle_ai_stop, RunsOn::task},
    {"POST", "/api/feedback", assistant::handle_send_feedback, RunsOn::pool},
    {"POST", "/api/gw", assistant::handle_gateway_relay, RunsOn::pool},
    {"POST", "/api/sync", cloud::handle_cloud_sync, RunsOn::pool},
    {"POST", "/api/crash", cloud::handle_send_crash_reports, RunsOn::pool},
    {"POST", "/api/reviews", cloud::handle_send_reviews, RunsOn::pool},
    {"POST", "/api/plugin/stage", plugins::handle_stage_plugin, RunsOn::task},
    {"POST", "/api/auth/start", auth::handle_start_sign_in, RunsOn::task},
    // The credential store answers over D-Bus.
    {"POST", "/api/auth/signout", auth::handle_sign_out, RunsOn::pool},
    {"POST", "/api/model-stats", assistant::handle_model_stats, RunsOn::pool},
    {"POST", "/api/ws/pick", workspace::handle_pick_folder, RunsOn::pool},
    {"POST", "/api/system/install", system::handle_install_packages, RunsOn::pool},
    {"POST", "/api/extract", extract::handle_extract, RunsOn::pool},
    {"POST", "/api/mt5/credentials", mt5link::handle_save_mt5_signin, RunsOn::pool},  // D-Bus
    {"POST", "/api/lens/scan", lens::handle_lens_scan, RunsOn::pool},
    {"POST", "/api/lens/read", lens::handle_lens_read, RunsOn::pool},
    {"POST", "/api/lens/run", lens::handle_lens_run, RunsOn::pool},
    // libcurl holds its thread for up to 300 s a file.
    {"POST", "/api/lens/install", lens::handle_lens_install, RunsOn::pool},
    {"POST", "/api/qr", pairlink::handle_pairing_qr, RunsOn::task},
    {"POST", "/api/pair/key", pairlink::handle_save_pair_key, RunsOn::pool},  // D-Bus
};

// Compares whole paths, so a trailing slash or a longer path does not match: "/api/ai" never
// answers for "/api/ai/stop". The row's method is not compared here; find_route picks the table by
// method, so a row placed in the wrong table would answer the wrong method. The pointer returned
// refers to a constant table and stays valid for the whole run.
template <std::size_t N>
const Route* lookup(const Route (&table)[N], std::string_view path) {
    for (const Route& r : table) {
        if (r.path.size() == path.size() && r.path == path) return &r;
    }
    return nullptr;
}

}  // namespace

// The table comes first because "/api/ws/pick" also fits the workspace prefix. POST "/api/ws/pick"
// is thus a route, another POST below "/api/ws/" is a workspace operation, and a GET below it goes
// to the router. `route` is overwritten on each call and is nullptr for the last two targets.
CallTarget classify_call(std::string_view method, std::string_view exact, const Route*& route) {
    route = find_route(method, exact);
    if (route) return CallTarget::route;
    if (method == "POST" && exact.size() >= 8 && exact.starts_with("/api/ws/")) {
        return CallTarget::workspace;
    }
    return CallTarget::router;
}

namespace {

// `route` is read only for CallTarget::route, the one target for which classify_call leaves it
// set. The handlers get the path as it came, with its query, although the choice was made on the
// exact path. Exceptions pass through to the caller.
Reply run(App& app, CallTarget target, const Route* route, const std::string& method,
          const std::string& path, const nlohmann::json& body) {
    switch (target) {
        case CallTarget::route:
            return route->handler(app, path, body);
        case CallTarget::workspace:
            return workspace::handle_workspace_route(app, path, body);
        case CallTarget::router:
            break;
    }
    return host::host_blocking_call(app, method, path, body);
}

}  // namespace

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// One row gives the limit for one exact POST path; other methods never reach these rows.
struct BodyLimit {
    std::string_view path;
    std::size_t bytes;
};

// Four pictures of 8,000,000 bytes each, or a 20 MiB file in base64, with the rest of the call.
constexpr BodyLimit kPostBodyLimits[] = {
    {"/api/ui-state", 12 * kMiB},  {"/api/desk", kJsonLineLimit}, {"/api/backtest", 4 * kMiB},
    {"/api/sweep", 4 * kMiB},      {"/api/check", 4 * kMiB},      {"/api/bars_range", 4 * kMiB},
    {"/api/ai", 40 * kMiB},        {"/api/gw", 40 * kMiB},        {"/api/extract", 32 * kMiB},
    {"/api/lens/read", 32 * kMiB}, {"/api/lens/run", 64 * kMiB},
};
// A saved document (a synced kind, a file to save or write) may be as large as the UI state.
constexpr std::size_t kPostBodyDefault = 12 * kMiB;
constexpr std::size_t kOtherBodyLimit = 64 * 1024;  // GET and the rest carry no body of use

}  // namespace

// Expects the path without its query, since "/api/ai?x=1" would miss its 40 MiB row and get the 12
// MiB default. The match is on the whole path, so "/api/ai/stop" gets the default too.
std::size_t body_limit(std::string_view method, std::string_view exact) {
    if (method != "POST") return kOtherBodyLimit;
    for (const BodyLimit& l : kPostBodyLimits)
        if (l.path == exact) return l.bytes;
    return kPostBodyDefault;
}

// Starts from the default so that the result also covers paths without a row. With the
// "/api/lens/run" row it is at least 64 MiB, and it follows the table when a row is raised.
std::size_t largest_body_limit() {
    std::size_t most = kPostBodyDefault;
    for (const BodyLimit& l : kPostBodyLimits)
        most = std::max(most, l.bytes);
    return most;
}

const Route* find_route(std::string_view method, std::string_view exact) {
    if (method == "GET") return lookup(kGetRoutes, exact);
    if (method == "POST") return lookup(kPostRoutes, exact);
    return nullptr;
}

// RunsOn is ignored here, so the caller must be able to wait as long as the handler does. Unlike
// markets_call, it neither reports an escaping exception nor turns it into a rejection.
Reply dispatch_markets_call(App& app, const std::string& method, const std::string& path,
                            const nlohmann::json& body) {
    const Route* route = nullptr;
    const CallTarget target = classify_call(method, exact_path(path), route);
    return run(app, target, route, method, path, body);
}

void markets_call(App& app, std::string method, std::string path, nlohmann::json body,
                  std::function<void(Reply)> done) {
    const Route* route = nullptr;
    // Must come before the job is built, because the captures below move `method` and `path` away.
    // `route` survives the move, as it points into a constant table.
    const CallTarget target = classify_call(method, exact_path(path), route);
    // The job owns the method, path, body and callback, so the caller may return at once. The App
    // is held by reference only and must outlive every posted job.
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
        // Outside the try block, so an exception thrown by `done` itself cannot lead to a second
        // call of it with a rejection.
        done(std::move(reply));
    };
    // The target is tested first because `route` is nullptr for the others. Workspace and router
    // calls have no RunsOn and go to the blocking pool.
    if (target == CallTarget::route && route->runs_on == RunsOn::task) {
        boost::asio::post(app.tasks, std::move(job));
    } else {
        app.blocking.post(std::move(job));
    }
}

}  // namespace tovik::app
