#include "gui/MainLoop.h"

#include "gui/Application.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdlib>
#include <memory>

void RunOnMainLoop(std::function<void()> Action)
{
    auto* Queued = new std::function<void()>(std::move(Action));
    // Default priority, as input events have: it comes in their order, not after them.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer Data) -> gboolean {
            Application.Guard(*static_cast<std::function<void()>*>(Data));
            return G_SOURCE_REMOVE;
        },
        Queued, [](gpointer Data) { delete static_cast<std::function<void()>*>(Data); });
}

void EndOnStopSignals()
{
    for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) {
        g_unix_signal_add(
            Signal,
            [](gpointer) -> gboolean {
                // As after the main loop: no destructor or exit handler, since the connection's
                // threads may still run.
                std::_Exit(0);
            },
            nullptr);
    }
}
