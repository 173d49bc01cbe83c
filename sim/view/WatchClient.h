#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <glib.h>

#include "sim/view/ViewState.h"

// Keeps a `watch` connection to vexasim's control port open from the GLib main loop and feeds
// its lines into a TViewState; while the simulator is away it tries again every RETRY_MS.
// Everything runs on the main thread, so the drawing code reads the state without locks; nothing
// here waits, and a turn reads at most READ_CHUNK, so the window never stalls behind the socket.
class TWatchClient {
public:
    TWatchClient(uint16_t Port, TViewState& State, std::function<void()> Changed);
    ~TWatchClient();
    TWatchClient(const TWatchClient&) = delete;
    TWatchClient& operator=(const TWatchClient&) = delete;

    static constexpr unsigned RETRY_MS = 250;
    // A line this long without its end is not from vexasim; the connection starts over.
    static constexpr size_t MAX_LINE = 64 * 1024;
    // Read in one turn of the main loop, so that the window answers and redraws in between.
    static constexpr size_t READ_CHUNK = 16 * 1024;
    // Read in full chunks one after another: the stream runs faster than the panel follows, and
    // a fresh `watch` answer is nearer the present than the lines still waiting.
    static constexpr size_t MAX_BEHIND = 256 * 1024;

private:
    static gboolean OnRetry(gpointer Self);
    static gboolean OnConnected(gint Fd, GIOCondition Condition, gpointer Self);
    static gboolean OnReadable(gint Fd, GIOCondition Condition, gpointer Self);

    // Starts a connect without waiting for it; false when it failed at once.
    bool Connect();
    bool Connected();
    bool Read();
    bool Handle(const std::string& Line);
    void Close();
    void Lost();

    uint16_t Port;
    TViewState& State;
    std::function<void()> Changed;
    int Fd = -1;
    guint Watch = 0;
    guint Retry = 0;
    bool Answered = false;
    size_t Behind = 0; // bytes read in full chunks since the stream last ran dry
    std::string Pending;
};
