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
    // Read back to back: the stream runs faster than the panel follows, and a fresh `watch`
    // answer is nearer the present than the lines still waiting.
    static constexpr size_t MAX_BEHIND = 256 * 1024;
    // Reads count as back to back when each finds lines within this time of the one before it
    // ending. Not the size of a read: a sender whose lines wait in its own socket buffer sends
    // them as the panel's window opens, so even a panel far behind reads short now and then.
    // vexasim's lines come in bursts of a few hundred bytes, one per press, hundreds of ms apart.
    static constexpr unsigned QUIET_MS = 50;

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
    size_t Behind = 0; // bytes read back to back
    gint64 LastRead = 0; // when the last read ended, g_get_monotonic_time()
    std::string Pending;
};
