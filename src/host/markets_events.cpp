// "markets:event" {type, data} to the window "main".
#include "host/host.hpp"

namespace tovik::host {

EventEmitter markets_event_emitter(
    std::function<void(const std::string&, const std::string&, const nlohmann::json&)> shell_emit) {
    return [emit = std::move(shell_emit)](const std::string& type, const nlohmann::json& data) {
        if (!emit) return;
        try {
            emit("main", "markets:event", {{"type", type}, {"data", data}});
        } catch (...) {
            // A window that is gone or a shell that is shutting down drops the event.
        }
    };
}

void emit_markets_event(const Engine& engine, const std::string& type, const nlohmann::json& data) {
    if (engine.emit) engine.emit(type, data);
}

bool sample_mode(const Engine& engine) {
    return !engine.registry || !accounts::active_connected_account(*engine.registry);
}

}  // namespace tovik::host
