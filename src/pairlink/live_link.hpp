// The live link to the phone relay: one WebSocket held by a background task, fed by a queue of
// sealed texts from the page and turned into "pair" events. The host never sees the pairing key.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "state/app.hpp"

namespace tovik::pairlink {

// Starts (or replaces) the link of `room`: {ok}, {ok, already} or {ok: false, error}.
nlohmann::json start_live_link(app::App& app, const std::string& room);

// Queues one message ("state", "beat", "out" or "done") on the link of `room`.
nlohmann::json send_to_live_link(const std::string& room, const nlohmann::json& msg);

// Removes whatever link there is; its task closes its socket and ends without an event.
nlohmann::json unlink_live_link();

}  // namespace tovik::pairlink
