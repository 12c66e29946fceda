// "markets:event" {type, data} to the window "main".
#include "core/json_bounded.hpp"
#include "host/host.hpp"

namespace tovik::host {

EventEmitter markets_event_emitter(
    std::function<void(const std::string&, const std::string&, const nlohmann::json&)> shell_emit,
    TextEmitter shell_emit_text) {
    // The shell's text path takes the data written once, without a copy into {type, data}.
    if (auto text = markets_text_emitter(std::move(shell_emit_text))) {
        return [text = std::move(text)](const std::string& type, const nlohmann::json& data) {
            text(type, data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        };
    }
    return [emit = std::move(shell_emit)](const std::string& type, const nlohmann::json& data) {
        if (!emit) return;
        try {
            emit("main", "markets:event", {{"type", type}, {"data", data}});
        } catch (...) {
            // A window that is gone or a shell that is shutting down drops the event.
        }
    };
}

TextEmitter markets_text_emitter(TextEmitter shell_emit_text) {
    if (!shell_emit_text) return nullptr;
    return [emit = std::move(shell_emit_text)](const std::string& type, const std::string& data) {
        try {
            emit(type, data);
        } catch (...) {
            // As above: the event is dropped.
        }
    };
}

void emit_markets_event(const Engine& engine, const std::string& type, const nlohmann::json& data) {
    if (engine.emit) engine.emit(type, data);
}

void emit_markets_text(const Engine& engine, const std::string& type,
                       const std::string& data_json) {
    if (engine.emit_text) {
        engine.emit_text(type, data_json);
    } else if (engine.emit) {
        const nlohmann::json data = parse_bounded(data_json);
        if (!data.is_discarded()) engine.emit(type, data);
    }
}

bool sample_mode(const Engine& engine) {
    return !engine.registry || !accounts::active_connected_account(*engine.registry);
}

}  // namespace tovik::host
