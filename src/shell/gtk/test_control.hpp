// The window's test hook: a unix socket, made only when a test sets TOVIK_TEST_CONTROL, through
// which the window test fires the tray entries, closes and inspects the main window and runs page
// scripts.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tovik::shell::gtk {

struct TrayItems {
    GtkWidget* open = nullptr;
    GtkWidget* editor = nullptr;
    GtkWidget* quit = nullptr;
};

// Called on the main thread only.
struct TestHooks {
    TrayItems tray;
    std::function<GtkWidget*(const std::string& label)> window;  // nullptr when not open
    std::function<WebKitWebView*(const std::string& label)> view;
    std::function<std::int64_t()> painted_at_us;  // -1 before the first paint
};

class TestControl;

// Listens on `path` (created with mode 0600). One command a line, one answer a line: "ok JSON" or
// "error TEXT". Commands: "tray open|editor|quit", "close", "visible", "painted", "view" (the
// main view's zoom level and the number of popup menus showing),
// "eval JSON-STRING" (the body of an async function run in the main page's main world),
// "frame-script JSON-STRING" (a user script for every frame's main world, from the next load on),
// "dialog" (the open save dialog's title, name and filters, or null), "dialog accept JSON-PATH",
// "dialog cancel". A leading "@LABEL " aims the window and page commands at that window (e.g.
// "@editor eval ..."); without it they go to the main window.
// Nothing when the socket cannot be made (the reason goes to stderr).
std::shared_ptr<TestControl> start_test_control(const std::string& path, TestHooks hooks);

// Stops answering and removes the socket file; the threads end with the process.
void stop_test_control(TestControl& control);

}  // namespace tovik::shell::gtk
