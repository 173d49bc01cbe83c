#include "notify/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

struct TNotifyState {
    // Read once: whether systemd listens at all, and the unit's watchdog interval when it has one
    // for this process (sd_watchdog_enabled checks WATCHDOG_PID against our own).
    bool Listening = false;
    std::optional<Clock::duration> FeedEvery;
    // Guards what follows: the service's main loop and the thread that stops call in.
    std::mutex Mutex;
    std::optional<Clock::time_point> LastFeed;
    bool Ready = false;
    std::string Status;
    // Once stopping, the loop's last turns no longer say what it waits for.
    bool Stopping = false;

    TNotifyState()
    {
        Listening = std::getenv("NOTIFY_SOCKET") != nullptr;
        uint64_t Microseconds = 0;
        if (Listening && sd_watchdog_enabled(0, &Microseconds) > 0 && Microseconds > 0) {
            FeedEvery = std::chrono::microseconds(Microseconds / 4);
        }
    }
};

TNotifyState& State()
{
    static TNotifyState Shared;
    return Shared;
}

} // namespace

bool NotifyListening()
{
    return State().Listening;
}

void NotifyAlive()
{
    TNotifyState& Notify = State();
    if (!Notify.FeedEvery) {
        return;
    }
    const auto Now = Clock::now();
    std::lock_guard<std::mutex> Lock(Notify.Mutex);
    if (Notify.LastFeed && Now - *Notify.LastFeed < *Notify.FeedEvery) {
        return;
    }
    Notify.LastFeed = Now;
    sd_notify(0, "WATCHDOG=1");
}

void NotifyStatus(const std::string& Text)
{
    TNotifyState& Notify = State();
    if (!Notify.Listening) {
        return;
    }
    std::lock_guard<std::mutex> Lock(Notify.Mutex);
    if (Notify.Stopping || (Notify.Ready && Text == Notify.Status)) {
        return;
    }
    // A line end would end the text: systemd reads one assignment a line.
    std::string Line = Text;
    for (char& C : Line) {
        if (C == '\n') {
            C = ' ';
        }
    }
    const std::string Message = (Notify.Ready ? "" : "READY=1\n") + ("STATUS=" + Line);
    sd_notify(0, Message.c_str());
    Notify.Ready = true;
    Notify.Status = Text;
}

void NotifyStopping()
{
    TNotifyState& Notify = State();
    if (!Notify.Listening) {
        return;
    }
    std::lock_guard<std::mutex> Lock(Notify.Mutex);
    if (!Notify.Stopping) {
        Notify.Stopping = true;
        sd_notify(0, "STOPPING=1\nSTATUS=stopping");
    }
}
