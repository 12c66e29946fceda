// The phone pairing's host routes: the pairing code and the pairing key kept in the keyring.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::pairlink {

// POST "/api/qr" {text}: the SVG of a companion link; never rejected.
app::Reply handle_pairing_qr(app::App& app, const std::string& path, const nlohmann::json& body);

// POST "/api/pair/key" {room, key}: keeps the key in the credential store (null forgets it).
app::Reply handle_save_pair_key(app::App& app, const std::string& path, const nlohmann::json& body);

// GET "/api/pair/key?room=": {ok, key}.
app::Reply handle_read_pair_key(app::App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::pairlink
