#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include <deviceaccess/connection/WakeEvent.h>

#include "stopsignals/StopSignals.h"

// The stop signals for a run of presses, read on a thread of their own. Construct it before any
// other thread starts (see TStopSignals).
// A signal that comes during a press (BeginPress to EndPress) waits for the press to end,
// release included; the run then starts no further press (BeginPress returns false). A signal
// that comes outside a press calls StopNow with its number on the signal thread at once: no line
// is held then, and the run may end there (StopNow does not return).
class TStopGate {
public:
    explicit TStopGate(std::function<void(int Signal)> StopNow);
    TStopGate(const TStopGate&) = delete;
    TStopGate& operator=(const TStopGate&) = delete;
    ~TStopGate();

    // False when a signal has come: the press must not start.
    bool BeginPress();
    void EndPress();

    // The first signal that came, or 0.
    int Received();

private:
    void Watch();

    std::function<void(int)> StopNow;
    TStopSignals Signals;
    deviceaccess::detail::TWakeEvent Quit;
    std::mutex Mutex;
    bool InPress = false;
    int Signal = 0;
    std::thread Watcher;
};
