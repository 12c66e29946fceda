#include "app/app.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "host/host.hpp"
#include "platform/credentials.hpp"

namespace tovik::app {

std::optional<std::string> load_gateway_key() {
    const auto stored = platform::read_secret("tovik-markets", "gateway-key");
    if (!stored) return std::nullopt;
    const auto key = trim(*stored);
    if (key.empty()) return std::nullopt;
    return std::string(key);
}

std::atomic<bool>& quitting() {
    static std::atomic<bool> flag{false};
    return flag;
}

void shutdown_engine(App& app) {
    std::lock_guard lk(
        app.markets.lock);  // held throughout: no call can start a new engine meanwhile
    std::shared_ptr<host::Engine> engine = std::move(app.markets.engine);
    app.markets.engine.reset();
    if (engine) host::stop_engine_children(*engine);
    // What the jobs of this run and of earlier, dead runs left in the job folder.
    if (quitting()) host::remove_stale_job_files(true);
}

void exit_app(App& app, int code) {
    if (app.shell.exit) {
        app.shell.exit(code);
        return;
    }
    std::_Exit(code);
}

}  // namespace tovik::app
