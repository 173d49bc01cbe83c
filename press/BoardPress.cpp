#include "press/BoardPress.h"

#include <deviceaccess/devices/KippelVexa.h>

#include "press/BoardLock.h"
#include "press/BoardRecord.h"
#include "press/PressErrors.h"
#include "press/LineLook.h"
#include "press/SocketSwitch.h"

using deviceaccess::KIPPEL_VEXA_FUNCTION_SET_PORT_CONFIGURATION;
using deviceaccess::TKippelVexa;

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
    const std::string Lock = LockPath();
    const TBoardLockHold Hold(Lock, LockWait,
                              std::string("another program is pressing socket ") +
                                  static_cast<char>(Device - 'a' + 'A') + " on board " + Board.UID);
    // The record is written under the lock whatever the press came to, so that no two programs'
    // records mix and every reader sees how the last press of each socket ended.
    const auto Record = [&](EPressOutcome Result) noexcept {
        try {
            UpdateBoardRecord(BoardRecordPath(Lock), Device, State, Result);
        } catch (const std::exception& Error) {
            // The press itself went as it went: the record's trouble is told, not raised.
            TellBoardRecordProblem(BoardRecordPath(Lock), Error.what());
        }
    };
    try {
        LookAtLines(IO, Board.UID);
        PressSwitch(IO, Device, State);
    } catch (const EPressCutShortException&) {
        Record(EPressOutcome::CutShort);
        throw;
    } catch (...) {
        Record(EPressOutcome::Failed);
        throw;
    }
    Record(IO.GetResponseExpected(KIPPEL_VEXA_FUNCTION_SET_PORT_CONFIGURATION) || ConfirmedByRead()
               ? EPressOutcome::Done
               : EPressOutcome::CutShort);
}

bool TBoardPress::ConfirmedByRead() noexcept
{
    // The board answers a read only after it applied every request before it on the connection,
    // the press's four included.
    try {
        IO.GetPort('b');
        return true;
    } catch (...) {
        return false;
    }
}
