#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <glib.h>

#include "sim/view/ViewState.h"

// Keeps a `watch` connection to vexasim's control port open from the GLib main loop and feeds
// its lines into a TViewState; while the simulator is away it tries again every RETRY_MS.
// Everything runs on the main thread, so the drawing code reads the state without locks.
class TWatchClient {
public:
    TWatchClient(uint16_t Port, TViewState& State, std::function<void()> Changed);
    ~TWatchClient();
    TWatchClient(const TWatchClient&) = delete;
    TWatchClient& operator=(const TWatchClient&) = delete;

    static constexpr unsigned RETRY_MS = 250;
    // A line this long without its end is not from vexasim; the connection starts over.
    static constexpr size_t MAX_LINE = 64 * 1024;

private:
    static gboolean OnRetry(gpointer Self);
    static gboolean OnReadable(gint Fd, GIOCondition Condition, gpointer Self);

    bool Connect();
    bool Read();
    bool Handle(const std::string& Line);
    void Lost();

    uint16_t Port;
    TViewState& State;
    std::function<void()> Changed;
    int Fd = -1;
    guint Watch = 0;
    guint Retry = 0;
    bool Answered = false;
    std::string Pending;
};
