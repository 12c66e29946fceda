#include "app/app.hpp"

#include <cstdlib>

#include "host/engine.hpp"

namespace tovik::app {

std::atomic<bool>& quitting() {
    static std::atomic<bool> flag{false};
    return flag;
}

void shutdown_engine(App& app) {
    std::lock_guard lk(app.markets.lock);  // held throughout: no call can start a new engine meanwhile
    std::shared_ptr<host::Engine> engine = std::move(app.markets.engine);
    app.markets.engine.reset();
    if (engine) host::stop_engine_children(*engine);
}

void exit_app(App& app, int code) {
    if (app.shell.exit) {
        app.shell.exit(code);
        return;
    }
    std::_Exit(code);
}

}  // namespace tovik::app
