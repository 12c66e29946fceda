/*
 * Reads the gateway key afresh from the credential store on each call, holds the process-wide quit
 * flag, and ends the program through the front end's exit function.
 */
#include "state/app.hpp"

#include <cstdlib>

#include "core/text.hpp"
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

void exit_app(App& app, int code) {
    if (app.shell.exit) {
        app.shell.exit(code);
        return;
    }
    // With no exit function set, the process ends at once, without running destructors or atexit
    // handlers.
    std::_Exit(code);
}

}  // namespace tovik::app
