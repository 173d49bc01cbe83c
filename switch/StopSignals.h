#pragma once

#include <functional>
#include <mutex>
#include <thread>

// SIGINT, SIGTERM and SIGHUP for plonder-switch. Construct it before any other thread starts:
// it blocks the three signals in the calling thread, which every later thread inherits, and
// reads them on a thread of its own, so no system call of the run is interrupted.
// A signal that comes during a press (BeginPress to EndPress) waits for the press to end,
// release included; the run then starts no further press (BeginPress returns false). A signal
// that comes outside a press calls StopNow with its number on the signal thread at once: no line
// is held then, and the run may end there (StopNow does not return).
class TStopSignals {
public:
    explicit TStopSignals(std::function<void(int Signal)> StopNow);
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;
    ~TStopSignals();

    // False when a signal has come: the press must not start.
    bool BeginPress();
    void EndPress();

    // The first signal that came, or 0.
    int Received();

private:
    void Watch();

    std::function<void(int)> StopNow;
    int SignalFd = -1;
    int WakeFd = -1;
    std::mutex Mutex;
    bool InPress = false;
    int Signal = 0;
    std::thread Watcher;
};
