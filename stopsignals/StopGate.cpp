#include "stopsignals/StopGate.h"

#include <poll.h>

#include <cerrno>

TStopGate::TStopGate(std::function<void(int)> StopNow) : StopNow(std::move(StopNow))
{
    Watcher = std::thread([this] { Watch(); });
}

TStopGate::~TStopGate()
{
    Quit.Raise();
    Watcher.join();
}

void TStopGate::Watch()
{
    pollfd Fds[2] = {{Signals.Descriptor(), POLLIN, 0}, {Quit.Descriptor(), POLLIN, 0}};
    for (;;) {
        if (poll(Fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((Fds[1].revents & POLLIN) != 0) {
            return;
        }
        const auto Taken = Signals.Take();
        if (!Taken) {
            continue;
        }
        std::unique_lock Lock(Mutex);
        if (Signal == 0) {
            Signal = *Taken;
        }
        if (!InPress) {
            // Holding the lock keeps the run from starting a press while it ends.
            StopNow(Signal);
        }
    }
}

bool TStopGate::BeginPress()
{
    const std::lock_guard Lock(Mutex);
    InPress = Signal == 0;
    return InPress;
}

void TStopGate::EndPress()
{
    const std::lock_guard Lock(Mutex);
    InPress = false;
}

int TStopGate::Received()
{
    const std::lock_guard Lock(Mutex);
    return Signal;
}
