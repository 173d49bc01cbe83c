#pragma once

#include <chrono>
#include <optional>

// SIGHUP, SIGINT and SIGTERM, the signals that end the bridge, read from a signalfd. Made in main
// before any thread starts: every thread inherits the blocked mask, so no signal kills the process
// in the middle of a press, whichever thread the kernel picks.
class TStopSignals {
public:
    TStopSignals();
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    // Waits for the next of them; its number.
    int Wait();
    // The same, or nothing once Limit passed or Done (an eventfd) became readable first.
    std::optional<int> WaitFor(std::chrono::milliseconds Limit, int Done);

    static const char* Name(int Signal);

private:
    int Fd = -1;
};

// An eventfd raised once by one thread and waited for by another, with the signals above.
class TDoneEvent {
public:
    TDoneEvent();
    ~TDoneEvent();
    TDoneEvent(const TDoneEvent&) = delete;
    TDoneEvent& operator=(const TDoneEvent&) = delete;

    void Raise();
    int Descriptor() const { return Fd; }

private:
    int Fd = -1;
};
