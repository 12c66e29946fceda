// Small handlers that touch the desktop rather than the trading engine.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::app {

void show_main_window(App& app);
// Sets the quitting flag, stops the engine, installs a waiting update and ends the event loop
// with code 0.
void quit_app(App& app);

// The address check of POST "/api/open": at most 2047 bytes, "https://" or "http://" (lower case),
// no white space, control character or double quote.
bool link_allowed(std::string_view url);
// Drops \ / : * ? " < > | and keeps the first 120 characters.
std::string sanitize_file_name(std::string_view name);

Reply handle_about(App& app, const std::string& path, const nlohmann::json& body);
Reply handle_open_link(App& app, const std::string& path, const nlohmann::json& body);
Reply handle_save_file(App& app, const std::string& path, const nlohmann::json& body);
// POST "/api/editor/open": the body's `strategy` goes along only when it is a text.
Reply handle_open_editor(App& app, const std::string& path, const nlohmann::json& body);
Reply handle_show_main(App& app, const std::string& path, const nlohmann::json& body);
Reply handle_quit(App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::app
