#include "press/SwitchLines.h"

#include "devices/KippelVexa.h"
#include "press/BoardLock.h"
#include "press/SocketSwitch.h"

TSwitchLines::TSwitchLines(TKippelVexa& IO, std::string LockPath, std::string UID)
    : IO(IO), LockPath(std::move(LockPath)), UID(std::move(UID))
{
}

void TSwitchLines::SendSetUp()
{
    // Owed from the first request on: a set-up cut short releases only some lines.
    Owed.store(true);
    ConfigureSwitchLines(IO);
}

void TSwitchLines::ConfirmSetUp()
{
    if (!IO.GetResponseExpected(KIPPEL_VEXA_FUNCTION_SET_PORT_CONFIGURATION)) {
        // The six expect no response; the board answers a read only after it applied what came
        // before it on the connection.
        const uint8_t PortA = IO.GetPort('a');
        const uint8_t PortB = IO.GetPort('b');
        if ((PortA & 0x0F) != 0 || (PortB & 0x03) != 0) {
            throw EQuandelException("Board " + UID + " still holds a line after the set-up of its lines");
        }
    }
    // No press can have begun since (Mutex): the lines are false.
    Held.store(false);
    Owed.store(false);
}

void TSwitchLines::SetUp()
{
    const std::lock_guard Lock(Mutex);
    const TBoardLockHold Hold(LockPath, BOARD_LOCK_WAIT,
                              "another program is pressing a socket on board " + UID);
    SendSetUp();
    ConfirmSetUp();
}

bool TSwitchLines::TrySetUp()
{
    const std::lock_guard Lock(Mutex);
    const TBoardLockHold Hold(LockPath, BOARD_LOCK_WAIT,
                              "another program is pressing a socket on board " + UID);
    SendSetUp();
    try {
        ConfirmSetUp();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void TSwitchLines::Press(char Device, int32_t State)
{
    // Refused before anything else: a socket that does not exist sends nothing.
    ComputeSwitchMasks(Device, State);
    const std::lock_guard Lock(Mutex);
    const TBoardLockHold Hold(LockPath, BOARD_LOCK_WAIT,
                              std::string("another program is pressing socket ") +
                                  static_cast<char>(Device - 'a' + 'A') + " on board " + UID);
    if (Owed.load()) {
        SendSetUp();
        ConfirmSetUp();
    }
    const bool Before = Held.exchange(true);
    bool LinesMayBeTrue = false;
    try {
        PressSwitch(IO, Device, State, LinesMayBeTrue);
    } catch (...) {
        if (LinesMayBeTrue) {
            // Its release attempts may have been lost with the error, or refused.
            Owed.store(true);
        } else {
            // Refused before anything reached the daemon (no connection): the mark stays as it
            // was, so that a reconnection after it sends nothing new.
            Held.store(Before);
        }
        throw;
    }
}

void TSwitchLines::ConnectionLost() noexcept
{
    if (Held.load()) {
        Owed.store(true);
    }
}

bool TSwitchLines::SetUpIfOwed()
{
    const std::lock_guard Lock(Mutex);
    if (!Owed.load()) {
        return false;
    }
    const TBoardLockHold Hold(LockPath, BOARD_LOCK_WAIT,
                              "another program is pressing a socket on board " + UID);
    SendSetUp();
    ConfirmSetUp();
    return true;
}

bool TSwitchLines::MayBeHeld() const
{
    return Held.load();
}

bool TSwitchLines::SetUpOwed() const
{
    return Owed.load();
}
