/*
 * Adapts the workspace functions to the dispatcher's handler signature. Each handler goes through
 * with_context, which looks up the data folder anew on each call: without one the reply is a
 * rejection, otherwise the function's JSON is wrapped as it stands, so an {ok: false} answer
 * travels as an ordinary reply.
 */
#include "workspace/routes.hpp"

#include <cstdlib>

#include "state/data_dir.hpp"
#include "workspace/workspace.hpp"

namespace tovik::workspace {

namespace {

template <class F>
app::Reply with_context(F&& f) {
    const app::DataDir dir = app::data_dir();
    if (!dir.path) return app::Reply::reject(dir.error);
    return app::Reply::of(f(workspace_context(*dir.path)));
}

}  // namespace

app::Reply handle_workspace_state(app::App&, const std::string&, const nlohmann::json&) {
    return with_context([](const WorkspaceContext& ctx) { return workspace_state(ctx); });
}

app::Reply handle_pick_folder(app::App& app, const std::string&, const nlohmann::json&) {
    // The return type is spelled out because the braced error below gives the compiler nothing to
    // deduce.
    return with_context([&app](const WorkspaceContext& ctx) -> nlohmann::json {
        std::optional<std::string> chosen;
        // Tests answer the picker with a path or "cancel".
        if (const char* answer = std::getenv("TOVIK_TEST_PICK_FOLDER"); answer && *answer) {
            if (std::string(answer) != "cancel") chosen = answer;
        } else if (app.shell.pick_folder) {
            chosen = app.shell.pick_folder("Add a folder to Tovik's workspace");
        } else {
            return {{"ok", false}, {"error", "Picking a folder needs the desktop window."}};
        }
        // A cancelled picker is no error: the caller gets the current state, with no folder added.
        if (!chosen) return workspace_state(ctx);
        return workspace_config(ctx, *chosen);
    });
}

app::Reply handle_workspace_route(app::App&, const std::string& path, const nlohmann::json& body) {
    const std::string exact(app::exact_path(path));
    return with_context(
        [&](const WorkspaceContext& ctx) { return handle_workspace_call(ctx, exact, body); });
}

}  // namespace tovik::workspace
