/*
 * Connects each Lens path to the function that does its work and wraps the JSON it returns in a
 * Reply. The handlers add no checks of their own.
 */
#include "lens/routes.hpp"

#include <thread>

#include "lens/install.hpp"
#include "lens/models.hpp"
#include "lens/reading.hpp"
#include "lens/runtime.hpp"
#include "lens/scan.hpp"

namespace tovik::lens {

using app::Reply;
using nlohmann::json;

Reply handle_lens_status(app::App&, const std::string&, const json&) {
    return Reply::of(lens_status());
}

Reply handle_read_lens_scan(app::App&, const std::string&, const json&) {
    return Reply::of(read_lens_scan());
}

Reply handle_lens_scan(app::App&, const std::string&, const json&) {
    return Reply::of(lens_scan());
}

Reply handle_lens_read(app::App&, const std::string&, const json& body) {
    return Reply::of(lens_infer(body));
}

Reply handle_lens_run(app::App&, const std::string&, const json& body) {
    return Reply::of(lens_run_raw(body));
}

Reply handle_lens_install(app::App& app, const std::string&, const json& body) {
    // Client and key are taken from the application state when the request begins.
    InstallContext ctx;
    ctx.client = app.state.client.get();
    ctx.key = app.state.gateway_key.get();
    // Sleeps on the thread that runs the install, which is therefore held for the whole pause.
    ctx.wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return Reply::of(install_lens_models(ctx, body));
}

}  // namespace tovik::lens
