#include "press/BoardPress.h"

#include "devices/KippelVexa.h"
#include "press/BoardLock.h"
#include "press/LineLook.h"
#include "press/SocketSwitch.h"

TBoardPress::TBoardPress(TKippelVexa& IO, TBoardAddress Address, std::chrono::milliseconds LockWait,
                         std::string LockDirectory)
    : IO(IO), Board(std::move(Address)), LockWait(LockWait), LockDirectory(std::move(LockDirectory))
{
}

std::string TBoardPress::LockPath() const
{
    // Made anew for each hold: the daemon's name may resolve differently once the connection is
    // back, and the lock follows it as the connection does.
    return BoardLockPath(Board.Host, Board.Port, Board.UID, LockDirectory);
}

void TBoardPress::SetUpUnconfirmed()
{
    const TBoardLockHold Hold(LockPath(), LockWait, "another program is pressing a socket on board " + Board.UID);
    ConfigureSwitchLines(IO);
}

bool TBoardPress::Look()
{
    const TBoardLockHold Hold(LockPath(), LockWait, "another program is pressing a socket on board " + Board.UID);
    return LookAtLines(IO, Board.UID);
}

void TBoardPress::Press(char Device, int32_t State)
{
    ComputeSwitchMasks(Device, State);
    const TBoardLockHold Hold(LockPath(), LockWait,
                              std::string("another program is pressing socket ") +
                                  static_cast<char>(Device - 'a' + 'A') + " on board " + Board.UID);
    LookAtLines(IO, Board.UID);
    PressSwitch(IO, Device, State);
}
