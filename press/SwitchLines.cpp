#include "press/SwitchLines.h"

#include "press/SocketSwitch.h"

TSwitchLines::TSwitchLines(TKippelVexa& IO) : IO(IO) {}

void TSwitchLines::SetUpLocked()
{
    ConfigureSwitchLines(IO);
    Held.store(false);
}

void TSwitchLines::SetUp()
{
    const std::lock_guard Lock(Mutex);
    SetUpLocked();
}

void TSwitchLines::Press(char Device, int32_t State)
{
    // Refused before the mark: a socket that does not exist sends nothing.
    ComputeSwitchMasks(Device, State);
    const std::lock_guard Lock(Mutex);
    const bool Before = Held.exchange(true);
    bool LinesMayBeTrue = false;
    try {
        PressSwitch(IO, Device, State, LinesMayBeTrue);
    } catch (...) {
        // A press refused before anything reached the daemon (no connection) leaves the mark as
        // it was, so that a reconnection after it sends nothing new.
        if (!LinesMayBeTrue) {
            Held.store(Before);
        }
        throw;
    }
}

bool TSwitchLines::MayBeHeld() const
{
    return Held.load();
}

bool TSwitchLines::SetUpIfMayBeHeld()
{
    const std::lock_guard Lock(Mutex);
    if (!Held.load()) {
        return false;
    }
    SetUpLocked();
    return true;
}
