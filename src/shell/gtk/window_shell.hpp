// The window front end: a GTK application with the main window on a WebKitGTK view of the embedded
// pages, the tray icon, single instance, the page bridge of `markets_call` and events, and the
// native save dialog.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>

#include "state/app.hpp"
#include "state/call.hpp"

namespace tovik::shell::gtk {

struct WindowOptions {
    // The data-folder override. Unset: the process is the single instance (a second start hands
    // over to it and ends with 0). Set: every start is an instance of its own, and the web view's
    // data and cache live in its "webview" folder.
    std::optional<std::filesystem::path> data_dir_override;
    // The tray's "Quit Tovik Markets" (the quit handler). Runs on the main thread.
    std::function<void(app::App&)> quit;
    // The pages' `markets_call`: the dispatcher's.
    app::MarketsCall call;
};

// Fills in app.shell (emit, show_main, save_dialog, pick_folder, exit), runs the GTK main loop on
// the calling (main) thread until app.shell.exit(code) and returns that code. A second start that
// handed over to the running instance returns 0 at once.
//
// Test hook: when TOVIK_TEST_CONTROL names a unix socket path, a control socket (mode 0600) lets a
// test drive the window (see test_control.hpp for its commands).
int run_window_shell(app::App& app, const WindowOptions& opts);

}  // namespace tovik::shell::gtk

// The module's entry, looked up by name when the program opens its window.
extern "C" int tovik_run_window(tovik::app::App& app, const tovik::shell::gtk::WindowOptions& opts);
using TovikRunWindow = int (*)(tovik::app::App&, const tovik::shell::gtk::WindowOptions&);
