#pragma once

#include <chrono>
#include <optional>

// SIGINT, SIGTERM and SIGHUP, the signals that stop a program, read from a signalfd. Made in main
// before any thread starts: it blocks them in the calling thread and every later thread inherits
// the mask, so none of them ends the process or interrupts a system call in the middle of a
// press, whichever thread the kernel picks; they wait in the descriptor instead.
class TStopSignals {
public:
    // Raises std::system_error when the signals cannot be blocked or no descriptor can be had.
    TStopSignals();
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    // Readable while a signal waits, for a program's own event loop; it stays this object's to
    // close. Reads from it never block.
    int Descriptor() const { return Fd; }
    // The signal that waits, taken; nothing when none does.
    std::optional<int> Take();
    // Waits for the next of them; its number.
    int Wait();
    // The same, or nothing once Limit passed or Done (a descriptor, an event's) became readable
    // first.
    std::optional<int> WaitFor(std::chrono::milliseconds Limit, int Done);

    static const char* Name(int Signal);

private:
    int Fd = -1;
};
