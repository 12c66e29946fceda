// Running work on the GTK main thread from any thread.
#pragma once
#include <functional>
#include <utility>

#include <glib.h>

namespace tovik::shell::gtk {

// Queues `fn` on the default main context; it runs on the main thread in the order queued. Always
// queued, never run in place: a caller on a pool thread must not end up running GTK code itself
// while the loop is not yet (or no longer) running.
inline void on_main_thread(std::function<void()> fn) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

}  // namespace tovik::shell::gtk
