// What the host asks of a front end (the GTK window or the loopback transport). A plain record of
// functions, so the dispatcher and the handlers are tested without a window.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tovik::shell {

struct SaveDialog {
    std::string title;  // "Save"
    std::string proposed_name;
    std::string filter_name;     // e.g. "CSV"
    std::string filter_pattern;  // e.g. "*.csv"
};

struct Shell {
    // Sends `event` with `payload` to the window labelled `window` ("" means every window). Safe
    // from any thread: the window front end marshals it onto the GTK main thread.
    std::function<void(const std::string& window, const std::string& event,
                       const nlohmann::json& payload)>
        emit;
    // "markets:event" {type, data} to the window "main" with `data` already JSON text, so a large
    // value made once elsewhere is not parsed and written again. Safe from any thread.
    std::function<void(const std::string& type, const std::string& data_json)> emit_market_text;
    // Unminimises, shows and focuses the main window; nothing without one.
    std::function<void()> show_main;
    // Opens the editor window or brings it to the front, handing it `strategy` when given; the
    // reply is {ok, opened} or {ok: false, error}. Unset where there is no desktop window.
    std::function<nlohmann::json(const std::optional<std::string>& strategy)> open_editor;
    // Runs the native save dialog on the main thread and blocks the caller until it is answered.
    // The chosen path, or nothing when cancelled. Called only from a blocking-pool thread.
    std::function<std::optional<std::string>(const SaveDialog&)> save_dialog;
    // The native folder chooser with `title`, on the main thread like `save_dialog`.
    std::function<std::optional<std::string>(const std::string& title)> pick_folder;
    // Ends the event loop with the exit code.
    std::function<void(int)> exit;
    // Where this front end serves staged plug-in pages: the address up to the token.
    std::string plugin_base;
};

}  // namespace tovik::shell
