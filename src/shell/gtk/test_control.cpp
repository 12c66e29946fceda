/*
 * Drives the GTK windows from outside the process through a line-based unix socket. One detached
 * thread accepts connections, and each connection gets a thread that splits the input into lines,
 * queues each line on the main thread and blocks on a promise until the answer is there. Commands
 * of one connection therefore run one after the other, and GTK is touched only on the main thread.
 * Every path through a command has to set its Answer exactly once; eval does so later, from
 * WebKit's completion callback.
 */
#include "shell/gtk/test_control.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/gtk/main_thread.hpp"

namespace tovik::shell::gtk {

// Shared by the accepting thread, the connection threads and the queued commands, each holding its
// own shared_ptr. The hooks are filled in before the first thread starts and are then used on the
// main thread only; stopped is the one field written while the threads run.
class TestControl {
  public:
    TestHooks hooks;
    std::string path;
    int fd = -1;
    std::atomic<bool> stopped{false};
};

namespace {

using Answer = std::shared_ptr<std::promise<std::string>>;

// The visible file chooser window (a native dialog falls back to it when no portal runs).
GtkWidget* open_file_chooser() {
    // The list belongs to the caller but the widgets in it do not, so only the list is freed. With
    // several choosers showing, the last one in the list wins.
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = windows; w != nullptr; w = w->next) {
        auto* widget = static_cast<GtkWidget*>(w->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) found = widget;
    }
    g_list_free(windows);
    return found;
}

// Popup menus on screen: the engine's own context menu is one of them.
int visible_menus() {
    GList* windows = gtk_window_list_toplevels();
    int n = 0;
    for (GList* w = windows; w != nullptr; w = w->next) {
        auto* widget = static_cast<GtkWidget*>(w->data);
        // GTK puts a popup menu inside a toplevel window of its own, so a menu is recognised by
        // the child of the toplevel.
        GtkWidget* child = GTK_IS_BIN(widget) ? gtk_bin_get_child(GTK_BIN(widget)) : nullptr;
        if (gtk_widget_get_visible(widget) && child != nullptr && GTK_IS_MENU(child)) ++n;
    }
    g_list_free(windows);
    return n;
}

using WindowOf = std::function<GtkWidget*()>;
using PageOf = std::function<WebKitWebView*()>;
void run_window_command(const std::shared_ptr<TestControl>& c, const std::string& line,
                        const WindowOf& win, const PageOf& page, Answer answer);

// Takes off an optional "@LABEL " and passes on the rest. For "@editor view" the space is at 7, so
// the label is the 6 characters from 1, "editor", and the rest is "view". A label with nothing
// after it leaves an empty command, which is answered as unknown.
void run_command(const std::shared_ptr<TestControl>& c, const std::string& line, Answer answer) {
    const auto& h = c->hooks;
    std::string label = "main";
    std::string_view rest = line;
    if (rest.starts_with('@')) {
        const auto end = rest.find(' ');
        label = std::string(rest.substr(1, end == std::string_view::npos ? end : end - 1));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    const std::string line_of_window(rest);
    // Both lookups refer to locals of this function. That holds because run_window_command calls
    // them before it returns; eval keeps only the answer for later.
    const WindowOf win = [&] { return h.window(label); };
    const PageOf page = [&] { return h.view(label); };
    run_window_command(c, line_of_window, win, page, std::move(answer));
}

void run_window_command(const std::shared_ptr<TestControl>& c, const std::string& line,
                        const WindowOf& win, const PageOf& page, Answer answer) {
    const auto& h = c->hooks;
    const auto sp = line.find(' ');
    const std::string cmd = line.substr(0, sp);
    const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "tray") {
        GtkWidget* item = arg == "open"     ? h.tray.open
                          : arg == "editor" ? h.tray.editor
                          : arg == "quit"   ? h.tray.quit
                                            : nullptr;
        if (item == nullptr) return answer->set_value("error no such tray entry");
        answer->set_value("ok true");  // before the entry runs: quit may end the loop
        gtk_menu_item_activate(GTK_MENU_ITEM(item));
        return;
    }
    if (cmd == "close" || cmd == "visible") {
        GtkWidget* w = win();
        if (w == nullptr) return answer->set_value("error no such window");
        if (cmd == "visible") {
            return answer->set_value(gtk_widget_get_visible(w) ? "ok true" : "ok false");
        }
        // The answer means that closing was requested, not that the window is gone: a delete-event
        // handler may hide it instead.
        answer->set_value("ok true");
        gtk_window_close(GTK_WINDOW(w));  // as the window manager's close button does
        return;
    }
    if (cmd == "painted") {
        const auto at = h.painted_at_us();
        return answer->set_value(at < 0 ? "ok null" : "ok " + std::to_string(at));
    }
    if (cmd == "view") {
        WebKitWebView* view = page();
        if (view == nullptr) return answer->set_value("error no such page");
        const nlohmann::json info = {{"zoom", webkit_web_view_get_zoom_level(view)},
                                     {"menus", visible_menus()}};
        return answer->set_value("ok " + info.dump());
    }
    if (cmd == "eval") {
        WebKitWebView* view = page();
        // With exceptions off, text that is not JSON gives a discarded value, which is no string
        // either, so one check covers both cases.
        const auto script = nlohmann::json::parse(arg, nullptr, false);
        if (view == nullptr || !script.is_string()) {
            return answer->set_value("error eval needs a main page and a JSON string");
        }
        const std::string body = script.get<std::string>();
        // The text runs as the body of an async function, so a script must use return to give a
        // value, and a promise it returns is awaited before the callback runs.
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
            nullptr,
            [](GObject* source, GAsyncResult* res, gpointer d) {
                // The heap copy of the Answer keeps the promise alive until WebKit calls back;
                // from here it is freed on both paths.
                std::unique_ptr<Answer> a(static_cast<Answer*>(d));
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), res, &error);
                if (v == nullptr) {
                    std::string text = error != nullptr ? error->message : "no result";
                    // A newline ends an answer on the socket, so a message of several lines would
                    // be read as several answers.
                    for (char& ch : text) {
                        if (ch == '\n') ch = ' ';
                    }
                    (*a)->set_value("error " + text);
                    if (error != nullptr) g_error_free(error);
                    return;
                }
                // undefined has no JSON form and is answered as null. An indent of 0 keeps the
                // JSON on one line.
                char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
                (*a)->set_value(std::string("ok ") + (json != nullptr ? json : "null"));
                g_free(json);
                g_object_unref(v);
            },
            new Answer(answer));
        return;
    }
    if (cmd == "dialog") {
        // The save dialog as the user sees it: its title, proposed name and filters; answered with
        // "dialog accept JSON-PATH" or "dialog cancel".
        GtkWidget* dialog = open_file_chooser();
        if (dialog == nullptr) return answer->set_value("ok null");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (arg.empty()) {
            nlohmann::json filters = nlohmann::json::array();
            GSList* list = gtk_file_chooser_list_filters(chooser);
            for (GSList* f = list; f != nullptr; f = f->next) {
                const char* name = gtk_file_filter_get_name(GTK_FILE_FILTER(f->data));
                filters.push_back(name != nullptr ? name : "");
            }
            g_slist_free(list);
            char* name = gtk_file_chooser_get_current_name(chooser);
            nlohmann::json info = {{"title", gtk_window_get_title(GTK_WINDOW(dialog))},
                                   {"name", name != nullptr ? name : ""},
                                   {"filters", filters}};
            g_free(name);
            return answer->set_value("ok " + info.dump());
        }
        if (arg == "cancel") {
            // Answered first, because the response handlers run inside gtk_dialog_response.
            answer->set_value("ok true");
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return;
        }
        // For "accept JSON-PATH" this parses what follows the space. Without a space, npos + 1
        // wraps to 0 and the whole argument is parsed; the prefix check below then turns it down.
        const auto path = nlohmann::json::parse(arg.substr(arg.find(' ') + 1), nullptr, false);
        if (arg.rfind("accept ", 0) != 0 || !path.is_string()) {
            return answer->set_value("error dialog takes accept JSON-PATH or cancel");
        }
        gtk_file_chooser_set_filename(chooser, path.get<std::string>().c_str());
        // The file need not exist yet, and a save chooser takes a new file as folder plus name:
        // "/tmp/a.csv" becomes "/tmp" and "a.csv".
        char* dir = g_path_get_dirname(path.get<std::string>().c_str());
        char* base = g_path_get_basename(path.get<std::string>().c_str());
        gtk_file_chooser_set_current_folder(chooser, dir);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(dir);
        g_free(base);
        answer->set_value("ok true");
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        return;
    }
    if (cmd == "frame-script") {
        // A probe for frames the page's own scripts could not run in (the content policy blocks
        // inline scripts): a user script of every frame's main world, from the next load on.
        WebKitWebView* view = page();
        const auto script = nlohmann::json::parse(arg, nullptr, false);
        if (view == nullptr || !script.is_string()) {
            return answer->set_value("error frame-script needs a main page and a JSON string");
        }
        // The two null lists put no limit on the addresses the script runs at. The content manager
        // holds its own reference, so ours is dropped after adding.
        WebKitUserScript* us = webkit_user_script_new(
            script.get<std::string>().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), us);
        webkit_user_script_unref(us);
        return answer->set_value("ok true");
    }
    answer->set_value("error unknown command");
}

// Reads may cut a line anywhere, so the buffer carries the remainder over: "visible\npain"
// followed by "ted\n" gives "visible" and then "painted". A last line without a newline is dropped
// when the input ends.
void serve_connection(std::shared_ptr<TestControl> c, int conn) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(conn, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            auto answer = std::make_shared<std::promise<std::string>>();
            auto reply = answer->get_future();
            on_main_thread([c, line, answer] {
                // A command queued before the stop but run after it ends here, without using the
                // hooks.
                if (c->stopped) return answer->set_value("error stopped");
                run_command(c, line, answer);
            });
            // Blocks until the main thread has set the answer; the next line is not looked at
            // before that.
            std::string out = reply.get() + "\n";
            // write may take only part of the answer, so the loop goes on from the first unsent
            // byte.
            for (std::size_t off = 0; off < out.size();) {
                const ssize_t w = write(conn, out.data() + off, out.size() - off);
                if (w <= 0) {
                    close(conn);
                    return;
                }
                off += static_cast<std::size_t>(w);
            }
        }
    }
    close(conn);
}

}  // namespace

// The flag is set before the shutdown, so the accepting thread, woken by a failing accept4, sees
// it and returns. Nothing here waits for the threads.
void stop_test_control(TestControl& c) {
    c.stopped = true;
    shutdown(c.fd, SHUT_RDWR);
    unlink(c.path.c_str());
}

std::shared_ptr<TestControl> start_test_control(const std::string& path, TestHooks hooks) {
    sockaddr_un addr{};
    // The comparison keeps one byte for the terminating zero, which the zeroed addr supplies since
    // memcpy copies only the characters.
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "test control: socket path too long\n");
        return {};
    }
    auto c = std::make_shared<TestControl>();
    c->hooks = std::move(hooks);
    c->path = path;
    c->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // bind fails on a path that exists, so a socket file left by an earlier run has to go first.
    unlink(path.c_str());
    // The socket inode's mode is what bind gives the file: owner only, from the start.
    if (c->fd < 0 || fchmod(c->fd, 0600) != 0 ||
        bind(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(c->fd, 8) != 0) {
        // Printed before close, which could overwrite the errno of the step that failed.
        std::perror("test control");
        if (c->fd >= 0) close(c->fd);
        return {};
    }
    std::thread([c] {
        for (;;) {
            const int conn = accept4(c->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                // Only an interrupted call is tried again; after any other error no further
                // connection is accepted.
                if (c->stopped || errno != EINTR) return;
                continue;
            }
            std::thread(serve_connection, c, conn).detach();
        }
    }).detach();
    return c;
}

}  // namespace tovik::shell::gtk
