/*
 * Runs the desktop windows: two custom URI schemes serve the pages, a script bridge joins them to
 * the engine, and callbacks in app.shell offer windows, events and dialogs to other threads.
 * run_window_shell installs the callbacks and runs the GTK loop, whose startup builds the web
 * context, the main window and the tray. Page calls go through on_script_message to opts.call and
 * return by way of the main thread; events travel the other way through a queue. One State is
 * shared by all of this. Its windows belong to the main thread, while queued events and open
 * dialogs have their own locks.
 */
#include "shell/gtk/window_shell.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "host/host.hpp"
#include "plugins/staging.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/bridge_scripts.hpp"
#include "shell/gtk/invoke_args.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/test_control.hpp"

namespace tovik::shell::gtk {
namespace {

constexpr const char* kScheme = "tovik";
constexpr const char* kOwnPages = "tovik://app/";
constexpr const char* kMainPage = "tovik://app/index.html";
constexpr const char* kMainLabel = "main";
constexpr const char* kEditorPage = "tovik://app/editor.html";
constexpr const char* kEditorLabel = "editor";
// Plug-in pages: an origin of their own, framed only by the pages.
constexpr const char* kPluginScheme = "tovikplugin";
constexpr const char* kPluginBase = "tovikplugin://p/";
constexpr const char* kPluginAncestors = "tovik://app";

// Both pointers are borrowed from GTK. The destroy handler of each window erases its entry from
// State::windows, so an entry in the map stands for a window that still exists.
struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

using DialogPromise = std::promise<std::optional<std::string>>;

// Held by shared_ptr in run_window_shell and in the app.shell callbacks, while GTK signal handlers
// get a plain pointer to it. The App is only referenced and must outlive the State; the options
// are a copy.
struct State {
    explicit State(app::App& a, WindowOptions o) : app(a), opts(std::move(o)) {}
    app::App& app;
    WindowOptions opts;
    // Set back to null after the loop, which is why tasks on the main thread test it before use.
    GtkApplication* gtk_app = nullptr;
    // Stays null when startup did not run in this process, that is when the launch was handed to
    // an instance already running.
    WebKitWebContext* context = nullptr;
    std::map<std::string, Window> windows;  // main thread only
    AppIndicator* indicator = nullptr;
    TrayItems tray;
    // Null unless a test asked for the control socket; the paint measurement is skipped in that
    // case.
    std::shared_ptr<TestControl> control;
    // Turns false once, right after the loop ends. Queued tasks check it before touching windows.
    std::atomic<bool> running{true};
    std::atomic<int> exit_code{0};
    std::mutex dialogs_lock;  // over `dialogs`
    // The dialogs not answered yet. Whoever takes a promise out of this list, under the lock, is
    // the one to answer it, so none is set twice.
    std::vector<std::shared_ptr<DialogPromise>> dialogs;
    std::int64_t painted_at_us = -1;  // wall clock of the first paint of the main page
    // Events waiting for the main thread: {window ("" for all), event, payload JSON}. One
    // hand-over takes all of them, so a fast stream costs one script per window, not one an event.
    std::mutex events_lock;
    std::vector<std::array<std::string, 3>> events;
    // True from the moment a hand-over is queued until it has taken the events. It is cleared
    // under the same lock as the swap, so no event can be added without a hand-over to come.
    bool events_queued = false;  // under events_lock
};

bool is_own_page(const char* uri) {
    return uri != nullptr && g_str_has_prefix(uri, kOwnPages);
}

// ---- the pages' scheme

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const Asset* asset =
        is_own_page(uri) ? find_asset(webkit_uri_scheme_request_get_path(request)) : nullptr;
    if (asset == nullptr) {
        // Static because the stream borrows these bytes and may be read after this function has
        // returned. The sizes are one less than the array to leave out its terminating zero, which
        // gives 9 bytes.
        static constexpr char kNotFound[] = "not found";
        GInputStream* stream =
            g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        return;
    }
    // The embedded bytes live as long as the program, so the stream borrows them.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
    // The C calls below need text that ends in a zero, so the type and the policy are first copied
    // into strings.
    const std::string mime(asset->mime);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string csp(asset->policy);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// ---- the plug-in pages' scheme

void serve_plugin(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    plugins::PluginResponse page =
        plugins::staged_plugin_pages().serve(path != nullptr ? path : "/", kPluginAncestors);
    // The copy, the stream and the announced response length all have to agree on this size.
    const gsize size = page.body.size();
    // The stream owns a copy: the page is gone from the map once served.
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(page.body.data(), size),
                                                               static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status),
                                          page.status == 200 ? "OK" : "Not Found");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : page.headers) {
        // The type goes to the response object as well as into the headers; a page without this
        // header gets no type set here.
        if (name == "Content-Type")
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Looks at the scheme alone, so any plug-in address counts, whatever its host. This is wider than
// kPluginBase on purpose of the checks that refuse such pages at the top level.
bool is_plugin_page(const char* uri) {
    return uri != nullptr && g_str_has_prefix(uri, "tovikplugin:");
}

// ---- windows

void show_main_window(State& st) {
    // Closing the main window only hides it, so this has to undo both minimising and hiding before
    // raising it. Once the window is destroyed its entry is gone and the call does nothing.
    const auto it = st.windows.find(kMainLabel);
    if (it == st.windows.end()) return;
    GtkWindow* w = GTK_WINDOW(it->second.window);
    gtk_window_deiconify(w);
    gtk_widget_show_all(it->second.window);
    gtk_window_present(w);
}

// One page statement that hands "NAME JSON" to the isolated world as a DOM event; the page's
// code never sees a value of ours it could keep.
std::string event_statement(const std::string& event, const std::string& payload_json) {
    // Encoded twice: the payload is already JSON, and dumping the whole detail as a JSON string
    // gives a quoted script literal. Event markets:tray with {"hidden":true} becomes
    // detail:"markets:tray {\"hidden\":true}". The page splits at the first space, so an event
    // name must not contain one. Bytes that are not valid UTF-8 are replaced, where the default
    // would throw.
    const nlohmann::json detail = event + " " + payload_json;
    return "document.dispatchEvent(new CustomEvent(\"tovik:event\",{detail:" +
           detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}));";
}

// There is no completion callback, so a script that fails goes unreported.
void run_in_bridge_world(Window& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                        kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

// Sends at once, past the queue, so it can overtake events that queue_event is still holding. It
// walks the window map and so belongs on the main thread.
void deliver_event(State& st, const std::string& window, const std::string& event,
                   const std::string& payload_json) {
    const std::string script = event_statement(event, payload_json);
    for (auto& [label, w] : st.windows)
        if (window.empty() || label == window) run_in_bridge_world(w, script);
}

// Main thread: every queued event, in order, as one script per window.
void deliver_queued_events(State& st) {
    // The events are swapped out under the lock and the scripts built after it, so emitting
    // threads do not wait for that work. An event that arrives after the swap finds the flag
    // cleared and queues a new hand-over.
    std::vector<std::array<std::string, 3>> batch;
    {
        std::lock_guard g(st.events_lock);
        batch.swap(st.events);
        st.events_queued = false;
    }
    // After the loop has ended the batch is dropped.
    if (!st.running) return;
    for (auto& [label, w] : st.windows) {
        // With two events for all windows and one for "editor" in the batch, the main window gets
        // one script of two statements and the editor one script of three.
        std::string script;
        for (const auto& [window, event, payload] : batch)
            if (window.empty() || window == label) script += event_statement(event, payload);
        if (!script.empty()) run_in_bridge_world(w, script);
    }
}

// Callable from any thread. Only the first event since the last hand-over queues a task; later
// ones just join the list. Queueing under the lock cannot deadlock, since on_main_thread never
// runs the task in place.
void queue_event(const std::shared_ptr<State>& st, const std::string& window,
                 const std::string& event, std::string payload) {
    std::lock_guard g(st->events_lock);
    st->events.push_back({window, event, std::move(payload)});
    if (std::exchange(st->events_queued, true)) return;
    on_main_thread([st] { deliver_queued_events(*st); });
}

void emit_everywhere_tray_hidden(State& st) {
    deliver_event(st, "", "markets:tray", R"({"hidden":true})");
}

// TRUE keeps GTK from destroying the window, so closing only hides it and the page and the engine
// go on. Once the program is quitting, FALSE lets the close go through.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto& st = *static_cast<State*>(data);
    if (app::quitting().load()) return FALSE;
    gtk_widget_hide(widget);
    emit_everywhere_tray_hidden(st);
    return TRUE;
}

// Erasing the entry is also what moves the teardown loop in run_window_shell forward: it destroys
// the first window in the map until the map is empty.
void on_main_destroy(GtkWidget*, gpointer data) {
    auto& st = *static_cast<State*>(data);
    st.windows.erase(kMainLabel);
    app::shutdown_engine(st.app);
}

// Ignoring a decision and returning TRUE refuses it; FALSE leaves it to WebKit's default handling.
// Requests for a new window are refused whatever their address.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Frames the content policy let through reach here too; inline frames start as about:.
    // Plug-in pages pass here for frames; a top-level load of one is turned back at its start.
    if (is_own_page(uri) || is_plugin_page(uri) || g_str_has_prefix(uri, "about:")) return FALSE;
    // Any other address, web links included, is dropped and the page stays where it is.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Only the main frame reports its loads here, so a plug-in address at the top is never shown.
// The view goes back to its own window's page. A navigation the page starts itself still shows
// the old address when it starts, so its commit is turned back too.
void on_top_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    const bool early = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED;
    if (early && is_plugin_page(webkit_web_view_get_uri(view))) {
        const auto& windows = static_cast<State*>(data)->windows;
        // Both views share this handler, so the view is compared with the editor's entry; one that
        // does not match goes back to the main page.
        const auto editor = windows.find(kEditorLabel);
        const bool in_editor = editor != windows.end() && editor->second.view == view;
        webkit_web_view_stop_loading(view);
        webkit_web_view_load_uri(view, in_editor ? kEditorPage : kMainPage);
    }
}

// A page whose process died would stay blank and deaf to the host; it is loaded again, unless it
// died again soon after the last reload, which would only loop.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
    // A process ended through WebKit's own API did not crash, so nothing is reloaded.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* why =
        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
    // Ten seconds in microseconds, the unit of g_get_monotonic_time. A crash 4 seconds after a
    // reload is only logged, while one after 15 seconds brings another reload.
    constexpr gint64 kTooSoonUs = 10'000'000;
    // The time is kept on the view itself, so each window counts its own reloads and the value is
    // freed along with the view.
    auto* last = static_cast<gint64*>(g_object_get_data(G_OBJECT(view), "tovik-reloaded-at"));
    const gint64 now = g_get_monotonic_time();
    if (last != nullptr && now - *last < kTooSoonUs) {
        std::fprintf(stderr, "tovik-markets: the page's web process %s again; not reloaded\n", why);
        return;
    }
    std::fprintf(stderr, "tovik-markets: the page's web process %s; reloading the page\n", why);
    // This frees the earlier value, so last must not be read from here on.
    g_object_set_data_full(G_OBJECT(view), "tovik-reloaded-at", new gint64(now),
                           [](gpointer d) { delete static_cast<gint64*>(d); });
    webkit_web_view_reload(view);
}

// Returning no view means that a page's request to open a window yields none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// Our own pages ask only after the user pressed "Allow"; the desktop's notification service shows
// them. Every other request keeps WebKit's answer, which is no.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    // The address tested is that of the view, not of the frame that asks. FALSE passes the request
    // on to the default handling.
    if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) ||
        !is_own_page(webkit_web_view_get_uri(view)))
        return FALSE;
    webkit_permission_request_allow(request);
    return TRUE;
}

// One for each view, owned by its signal connection and deleted when that goes.
struct MessageContext {
    State* state;
    std::string label;
};

// TRUE tells WebKit that the reply is taken care of, now or later. Errors found while parsing are
// answered on the spot; a valid call goes to opts.call and is answered from its callback.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* mc = static_cast<MessageContext*>(data);
    State& st = *mc->state;
    // A message that is not a string is parsed as empty text, so it takes the same error path as
    // other malformed messages.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto call = parse_invoke(text != nullptr ? text : "");
    g_free(text);
    if (!call.error.empty()) {
        webkit_script_message_reply_return_error_message(reply, call.error.c_str());
        return TRUE;
    }
    // The reply outlives this handler, so it needs a reference of its own. It and the reference on
    // the script context are both released in the main-thread task below, so the callback has to
    // run once for each call.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    st.opts.call(st.app, std::move(call.method), std::move(call.path), std::move(call.body),
                 [reply, js](app::Reply r) {
                     // Turned into text on whichever thread the callback runs, so only a string
                     // has to cross to the main thread, where the WebKit objects may be used.
                     std::string out = r.resolved
                                           ? r.value.dump(-1, ' ', false,
                                                          nlohmann::json::error_handler_t::replace)
                                           : std::move(r.error);
                     on_main_thread([reply, js, ok = r.resolved, out = std::move(out)] {
                         if (ok) {
                             // The result goes back as a string holding JSON. The isolated script
                             // passes it on as is and the main-world script parses it.
                             JSCValue* v = jsc_value_new_string(js, out.c_str());
                             webkit_script_message_reply_return_value(reply, v);
                             g_object_unref(v);
                         } else {
                             webkit_script_message_reply_return_error_message(reply, out.c_str());
                         }
                         webkit_script_message_reply_unref(reply);
                         g_object_unref(js);
                     });
                 });
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& st = *static_cast<State*>(data);
    // Measures only under test control and only until a time is known. The control is made after
    // the main window in on_startup, but a load finishes from the running loop, by when it is in
    // place.
    if (event != WEBKIT_LOAD_FINISHED || st.painted_at_us >= 0 || !st.control) return;
    // Two animation frames after the load: the first frame of the page has been painted.
    static constexpr char kAfterPaint[] =
        "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));";
    webkit_web_view_call_async_javascript_function(
        view, kAfterPaint, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer d) {
            auto& s = *static_cast<State*>(d);
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), res, nullptr);
            if (v != nullptr) g_object_unref(v);
            // Another load may have finished while this answer was on its way; the first time
            // recorded stands.
            if (s.painted_at_us < 0) s.painted_at_us = g_get_real_time();
        },
        &st);
}

// Makes a view with its bridge complete: scripts and message handler are in the content manager
// before the view exists, so they are ready for the first document. The caller still has to put
// the view into a window, enter it in State::windows and load a page.
WebKitWebView* new_page_view(State& st, const std::string& label) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Limits both scripts to our own pages; a document from any other address in this view gets no
    // bridge. The list ends with a null.
    const char* allow[] = {"tovik://app/*", nullptr};
    WebKitUserScript* isolated = webkit_user_script_new_for_world(
        kIsolatedBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
    WebKitUserScript* main_world =
        webkit_user_script_new(kMainWorldShellScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, isolated);
    webkit_user_content_manager_add_script(ucm, main_world);
    webkit_user_script_unref(isolated);
    webkit_user_script_unref(main_world);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler,
                                                                           kBridgeWorld);
    // The part after the two colons is the handler's name and has to match kBridgeHandler, or no
    // message would arrive here.
    g_signal_connect_data(
        ucm, "script-message-with-reply-received::tovik", G_CALLBACK(on_script_message),
        new MessageContext{&st, label},
        [](gpointer d, GClosure*) { delete static_cast<MessageContext*>(d); }, GConnectFlags{});

    // The context and the content manager can only be given while the view is being constructed.
    // The view holds its own reference to the manager, so ours is dropped next.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", st.context,
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &st);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_top_load), &st);
    // The content policy does not govern peer connections; the pages use none.
    webkit_settings_set_enable_webrtc(webkit_web_view_get_settings(view), FALSE);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &st);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &st);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &st);
    return view;
}

GtkWidget* new_top_window(State& st, const char* title, int width, int height, int min_width,
                          int min_height) {
    GtkWidget* win = gtk_application_window_new(st.gtk_app);
    gtk_window_set_title(GTK_WINDOW(win), title);
    gtk_window_set_default_size(GTK_WINDOW(win), width, height);
    GdkGeometry min{};
    min.min_width = min_width;
    min.min_height = min_height;
    // The hint flag tells GTK which geometry fields count; here only the two minimums are read.
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &min, GDK_HINT_MIN_SIZE);
    return win;
}

// Leaves the window hidden, with its page already loading; the activate signal that follows
// startup shows it.
void build_main_window(State& st) {
    GtkWidget* win = new_top_window(st, "Tovik Markets", 1480, 920, 1000, 640);

    WebKitWebView* view = new_page_view(st, kMainLabel);
    // Connected for this view only, so the recorded paint time is never that of the editor.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &st);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), &st);
    g_signal_connect(win, "destroy", G_CALLBACK(on_main_destroy), &st);
    // Entered before the load begins, so handlers and events that look the window up by label can
    // find it.
    st.windows[kMainLabel] = Window{win, view};
    webkit_web_view_load_uri(view, kMainPage);
}

void on_editor_destroy(GtkWidget*, gpointer data) {
    // The editor alone goes; the engine and the stream belong to the main window.
    static_cast<State*>(data)->windows.erase(kEditorLabel);
}

// Unlike the main window it has no delete-event handler, so closing it really destroys it and the
// next opening builds a new one with a freshly loaded page.
void build_editor_window(State& st) {
    GtkWidget* win = new_top_window(st, "Tovik Editor", 1440, 900, 960, 600);
    // The page's own dark ground from the first frame, so the window never flashes white.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: rgb(5, 7, 13); }", -1,
                                    nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    WebKitWebView* view = new_page_view(st, kEditorLabel);
    // The view paints its own background over the window's, so the colour is set here too: the
    // same 5, 7, 13 as in the style above, scaled from 0..255 to 0..1.
    const GdkRGBA ground{5 / 255.0, 7 / 255.0, 13 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &ground);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(win, "destroy", G_CALLBACK(on_editor_destroy), &st);
    st.windows[kEditorLabel] = Window{win, view};
    webkit_web_view_load_uri(view, kEditorPage);
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
}

// Main thread. A second call brings the window up and hands it the strategy as an event; the
// page itself takes the strategy from the store, so the event is a courtesy.
nlohmann::json open_editor(State& st, const std::optional<std::string>& strategy) {
    if (const auto it = st.windows.find(kEditorLabel); it != st.windows.end()) {
        GtkWindow* w = GTK_WINDOW(it->second.window);
        gtk_window_deiconify(w);
        gtk_widget_show_all(it->second.window);
        gtk_window_present(w);
        if (strategy)
            deliver_event(st, kEditorLabel, "markets:editor",
                          nlohmann::json({{"open", *strategy}}).dump());
        return {{"ok", true}, {"opened", "existing"}};
    }
    // Without an application or a web context there is nothing to build a window from, which is so
    // before startup and in a process that handed its launch over.
    if (st.gtk_app == nullptr || st.context == nullptr) {
        return {{"ok", false}, {"error", "the window shell is not running"}};
    }
    build_editor_window(st);
    return {{"ok", true}, {"opened", "new"}};
}

void open_editor_window(State& st) {
    open_editor(st, std::nullopt);
}

// ---- save dialog

// Hands the answer to the waiting caller unless the end of the loop has answered it already.
void answer_dialog(State& st, const std::shared_ptr<DialogPromise>& promise,
                   std::optional<std::string> path) {
    // Finding and removing the promise under the lock decides who answers. If the end of the loop
    // came first, the entry is gone and the path is dropped; setting a promise a second time would
    // throw.
    std::lock_guard lock(st.dialogs_lock);
    const auto it = std::find(st.dialogs.begin(), st.dialogs.end(), promise);
    if (it == st.dialogs.end()) return;
    st.dialogs.erase(it);
    promise->set_value(std::move(path));
}

// Made when a dialog is shown, and owned by its response handler from then on.
struct PendingDialog {
    State* state;
    std::shared_ptr<DialogPromise> promise;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes ownership, so the context is freed however the function ends. The handler is meant for
    // a single response, after which it also drops the dialog's only reference taken at creation.
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        // Cancelling leaves the path empty, and so does a choice that has no local file name; the
        // caller cannot tell the two apart.
        if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = file;
            g_free(file);
        }
    }
    answer_dialog(*pending->state, pending->promise, std::move(path));
    g_object_unref(dialog);
}

void run_save_dialog(State& st, const SaveDialog& d, std::shared_ptr<DialogPromise> promise) {
    // Returning without an answer leaves nobody waiting: the end of the loop answers every promise
    // still in the list.
    if (!st.running) return;
    const auto main = st.windows.find(kMainLabel);
    GtkWindow* parent = main == st.windows.end() ? nullptr : GTK_WINDOW(main->second.window);
    // A null parent is allowed and gives a dialog tied to no window.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        d.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, d.proposed_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, d.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, d.filter_pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    g_signal_connect(native, "response", G_CALLBACK(on_dialog_response),
                     new PendingDialog(&st, std::move(promise)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Shares its response handler with the save dialog, so the chosen folder comes back to the caller
// in the same way as a file path.
void run_pick_folder(State& st, const std::string& title, std::shared_ptr<DialogPromise> promise) {
    if (!st.running) return;
    const auto main = st.windows.find(kMainLabel);
    GtkWindow* parent = main == st.windows.end() ? nullptr : GTK_WINDOW(main->second.window);
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Add", "_Cancel");
    g_signal_connect(native, "response", G_CALLBACK(on_dialog_response),
                     new PendingDialog(&st, std::move(promise)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// ---- tray

struct TrayAction {
    State* state;
    void (*run)(State&);
};

void on_tray_entry(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<TrayAction*>(data);
    a->run(*a->state);
}

// The action is a plain function pointer, so a lambda passed here cannot capture and gets all it
// needs from the State. The item is returned so that the tests can activate it.
GtkWidget* tray_entry(GtkWidget* menu, const char* text, void (*action)(State&), State& st) {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    g_signal_connect(item, "activate", G_CALLBACK(on_tray_entry), new TrayAction(&st, action));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

void build_tray(State& st) {
    GtkWidget* menu = gtk_menu_new();
    st.tray.open = tray_entry(menu, "Open Tovik Markets", show_main_window, st);
    st.tray.editor = tray_entry(menu, "Open Tovik Editor", open_editor_window, st);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    st.tray.quit = tray_entry(
        menu, "Quit Tovik Markets",
        [](State& s) {
            // The quit option may be an empty function, and calling one of those would throw.
            if (s.opts.quit) s.opts.quit(s.app);
        },
        st);
    // Menu items start out hidden, so they have to be shown before the indicator presents the
    // menu.
    gtk_widget_show_all(menu);
    // The program has no icon of its own yet, so the indicator is created without one.
    st.indicator = app_indicator_new("main", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(st.indicator, "Tovik Markets");
    app_indicator_set_menu(st.indicator, GTK_MENU(menu));
    // Indicator hosts open the menu on a left click; the middle click is the one left for "open".
    app_indicator_set_secondary_activate_target(st.indicator, st.tray.open);
    // A new indicator is passive and stays out of sight until it is made active.
    app_indicator_set_status(st.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// ---- application

void on_startup(GApplication* gapp, gpointer data) {
    // Runs once, before the first activate, and only in the instance that does the work. The order
    // counts: the schemes must be registered before the main window starts loading, and the tray
    // must exist before the test hooks copy its items.
    auto& st = *static_cast<State*>(data);
    // Closing every window does not end the program; only exit does.
    g_application_hold(gapp);

    WebKitWebsiteDataManager* data_manager = nullptr;
    // An override of /tmp/t puts the web data in /tmp/t/webview and its cache in
    // /tmp/t/webview/cache. Without one, WebKit picks its default directories.
    if (st.opts.data_dir_override) {
        const auto dir = *st.opts.data_dir_override / "webview";
        const auto cache = dir / "cache";
        data_manager = webkit_website_data_manager_new(
            "base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    } else {
        data_manager = webkit_website_data_manager_new(nullptr);
    }
    st.context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // The pages are one application served from memory; no back/forward page cache is needed.
    webkit_web_context_set_cache_model(st.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Registering a scheme as secure lets its pages count as secure contexts, as https pages do.
    // Only our own scheme is also opened to cross-origin requests.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(st.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(st.context, kScheme, serve_page, &st, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPluginScheme);
    webkit_web_context_register_uri_scheme(st.context, kPluginScheme, serve_plugin, &st, nullptr);

    build_main_window(st);
    build_tray(st);
    if (const char* path = std::getenv("TOVIK_TEST_CONTROL"); path != nullptr && *path != 0) {
        TestHooks hooks;
        hooks.tray = st.tray;
        // The hooks look windows up on every call instead of keeping pointers, so a window closed
        // in the meantime is reported as null.
        hooks.window = [&st](const std::string& label) -> GtkWidget* {
            const auto it = st.windows.find(label);
            return it == st.windows.end() ? nullptr : it->second.window;
        };
        hooks.view = [&st](const std::string& label) -> WebKitWebView* {
            const auto it = st.windows.find(label);
            return it == st.windows.end() ? nullptr : it->second.view;
        };
        hooks.painted_at_us = [&st] { return st.painted_at_us; };
        st.control = start_test_control(path, std::move(hooks));
    }
}

void on_activate(GApplication*, gpointer data) {
    // The first start and every later start handed over to us: the main window to the front.
    show_main_window(*static_cast<State*>(data));
}

}  // namespace

// Blocks until the loop ends. The callbacks are set before it starts, and afterwards the steps run
// in a fixed order: mark as not running, release waiting dialogs, stop the test control, destroy
// the windows, then drop the shared objects.
int run_window_shell(app::App& app, const WindowOptions& opts) {
    // The callbacks stored in app.shell share this State, so one that is called after this
    // function has returned still finds it, with running false.
    auto st = std::make_shared<State>(app, opts);
    if (g_get_prgname() == nullptr) g_set_prgname("tovik-markets");

    app.shell.plugin_base = kPluginBase;
    app.shell.emit = [st](const std::string& window, const std::string& event,
                          const nlohmann::json& payload) {
        // The payload is turned into text on the caller's thread, so no JSON object is shared
        // between threads.
        queue_event(st, window, event,
                    payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    // The data is spliced in unparsed, so it must already be valid JSON; only the type is escaped.
    // Type "tick" with data {"p":1} gives {"data":{"p":1},"type":"tick"}, the sorted key order
    // that nlohmann::json writes.
    app.shell.emit_market_text = [st](const std::string& type, const std::string& data) {
        // The same text `emit` makes of {type, data}: its members in order.
        queue_event(st, "main", "markets:event",
                    "{\"data\":" + data + ",\"type\":" +
                        nlohmann::json(type).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace) +
                        "}");
    };
    app.shell.show_main = [st] {
        on_main_thread([st] {
            if (st->running) show_main_window(*st);
        });
    };
    // Waits for the main thread, briefly: a loop that has ended answers nothing.
    app.shell.open_editor = [st](const std::optional<std::string>& strategy) -> nlohmann::json {
        // Shared with the queued task, which may still set the promise after the caller has given
        // up. Called on the main thread, this would wait for a task that cannot run until it
        // returns.
        auto promise = std::make_shared<std::promise<nlohmann::json>>();
        auto answer = promise->get_future();
        on_main_thread([st, strategy, promise] {
            promise->set_value(
                st->running ? open_editor(*st, strategy)
                            : nlohmann::json{{"ok", false}, {"error", "the program is quitting"}});
        });
        // Running out of time does not cancel the task, so the editor may still open after this
        // error.
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            return {{"ok", false}, {"error", "the window shell did not answer"}};
        }
        return answer.get();
    };
    app.shell.exit = [st](int code) {
        // Stored before the quit is queued, so the code is in place when the loop ends and
        // run_window_shell reads it.
        st->exit_code = code;
        on_main_thread([st] {
            if (st->gtk_app != nullptr) g_application_quit(G_APPLICATION(st->gtk_app));
        });
    };
    // Both dialogs block the pool thread until answered; one still open at quit answers nothing.
    auto ask = [st](auto show) -> std::optional<std::string> {
        auto promise = std::make_shared<DialogPromise>();
        auto answer = promise->get_future();
        {
            // running is tested and the promise added under the lock that the end of the loop
            // takes to release dialogs. A promise is therefore either in the list before that
            // sweep or refused here, and no caller is left waiting.
            std::lock_guard lock(st->dialogs_lock);
            if (!st->running) return std::nullopt;
            st->dialogs.push_back(promise);
        }
        // Queued after the promise has joined the list, since answer_dialog ignores a promise it
        // does not find there. The wait below must not happen on the main thread, which has to
        // show the dialog.
        on_main_thread([st, show, promise] { show(*st, promise); });
        return answer.get();
    };
    app.shell.save_dialog = [ask](const SaveDialog& d) {
        return ask([d](State& s, std::shared_ptr<DialogPromise> p) { run_save_dialog(s, d, p); });
    };
    app.shell.pick_folder = [ask](const std::string& title) {
        return ask(
            [title](State& s, std::shared_ptr<DialogPromise> p) { run_pick_folder(s, title, p); });
    };

    // With a data directory of its own the program runs beside an instance already open; otherwise
    // a second launch is handed to the first.
    const auto flags =
        opts.data_dir_override ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    st->gtk_app = gtk_application_new(app::kAppId, flags);
    g_signal_connect(st->gtk_app, "startup", G_CALLBACK(on_startup), st.get());
    g_signal_connect(st->gtk_app, "activate", G_CALLBACK(on_activate), st.get());
    const int status = g_application_run(G_APPLICATION(st->gtk_app), 0, nullptr);

    // Set before the lock is taken, so a caller that gets the lock after the sweep sees false and
    // adds no promise.
    st->running = false;
    {
        // A dialog still open when the loop ends answers "cancelled", so no caller waits forever.
        std::lock_guard lock(st->dialogs_lock);
        for (auto& p : st->dialogs)
            p->set_value(std::nullopt);
        st->dialogs.clear();
    }
    // Stopped before the windows go, so a command still queued is answered instead of run.
    if (st->control) stop_test_control(*st->control);
    // Only on_startup sets the context, so null means that this process never became the running
    // instance.
    const bool primary = st->context != nullptr;
    // Destroying the windows ends their web processes; the main window's end stops the engine.
    while (!st->windows.empty())
        gtk_widget_destroy(st->windows.begin()->second.window);
    if (st->indicator != nullptr) g_object_unref(st->indicator);
    if (st->context != nullptr) g_object_unref(st->context);
    g_object_unref(st->gtk_app);
    st->gtk_app = nullptr;
    if (!primary) return status;  // handed over to the running instance
    // A failure reported by the loop itself takes precedence over the code given to exit.
    return status != 0 ? status : st->exit_code.load();
}

}  // namespace tovik::shell::gtk

// C linkage keeps the symbol name unmangled, so the function can be found by its plain name.
extern "C" int tovik_run_window(tovik::app::App& app,
                                const tovik::shell::gtk::WindowOptions& opts) {
    return tovik::shell::gtk::run_window_shell(app, opts);
}
