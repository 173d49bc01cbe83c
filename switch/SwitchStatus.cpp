/*
 * Reads the presses recorded for one board and prints them for a person or a script. ShowStatus
 * finds the record through the board's lock path, reads it, and passes each socket to Line for
 * text or to Json for an object. A failed read does not stop the printing: the same loops then run
 * over a value-initialised record, so the output keeps its shape, and the reason goes to Errors
 * and into the exit status.
 */
#include "switch/SwitchStatus.h"

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "press/BoardLock.h"
#include "press/BoardRecord.h"

namespace {

const char* StateName(ESocketState State)
{
    return State == ESocketState::On ? "on" : State == ESocketState::Off ? "off" : "unknown";
}

// Whatever is neither Done nor Failed reads as "cut short", None included, so the caller must rule
// out None first, as Line does.
const char* ResultName(EPressOutcome Result)
{
    return Result == EPressOutcome::Done ? "done" : Result == EPressOutcome::Failed ? "failed" : "cut short";
}

// Local time: "14:03:12" today, "2027-01-03 14:03:12" on another day.
std::string LocalTime(int64_t Ms)
{
    const std::time_t Seconds = static_cast<std::time_t>(Ms / 1000);
    const std::time_t Now = std::time(nullptr);
    std::tm Then{};
    std::tm Today{};
    localtime_r(&Seconds, &Then);
    localtime_r(&Now, &Today);
    char Text[32] = {};
    // The year is compared too, because tm_yday repeats: 3 January has tm_yday 2 in 2026 and in
    // 2027.
    const bool SameDay = Then.tm_year == Today.tm_year && Then.tm_yday == Today.tm_yday;
    std::strftime(Text, sizeof Text, SameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &Then);
    return Text;
}

// UTC for scripts: "2027-01-04T14:03:12.123Z".
std::string UtcTime(int64_t Ms)
{
    const std::time_t Seconds = static_cast<std::time_t>(Ms / 1000);
    std::tm Then{};
    gmtime_r(&Seconds, &Then);
    char Text[32] = {};
    std::strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%S", &Then);
    char Millis[8] = {};
    // The remainder is padded to three digits, as Ms / 1000 dropped it: Ms 1005 gives 1 second and
    // ".005Z".
    std::snprintf(Millis, sizeof Millis, ".%03dZ", static_cast<int>(Ms % 1000));
    return std::string(Text) + Millis;
}

// "C  on   since 14:03:12  by Plonder", and the last press when it did not leave the state.
std::string Line(char Socket, const TSocketRecord& Record)
{
    std::string State = StateName(Record.State);
    std::string Text = std::string(1, Socket) + "  " + State;
    if (Record.State != ESocketState::Unknown) {
        // Pads the state to four characters so that "since" lines up: two spaces after "on", one
        // after "off". The size test keeps the unsigned subtraction from wrapping.
        Text += std::string(State.size() < 4 ? 4 - State.size() : 0, ' ') + " since " + LocalTime(Record.SinceMs) +
                "  by " + Record.SinceProgram;
    }
    // SinceMs and SinceProgram belong to the state, WhenMs and Program to the last press. With
    // State On and a failed press off, the line says on since one time, then "last press off" at
    // another.
    const bool LeftIt = Record.Result == EPressOutcome::Done;
    if (Record.Result != EPressOutcome::None && !LeftIt) {
        Text += std::string(Record.State == ESocketState::Unknown ? "  " : ";  ") + "last press " +
                (Record.Action != 0 ? "on" : "off") + " at " + LocalTime(Record.WhenMs) + " by " + Record.Program +
                ": " + ResultName(Record.Result) +
                (Record.Result == EPressOutcome::Failed ? ", nothing sent" : ", it may have reached the board");
    }
    return Text;
}

// The keys state, since, by and last_press are present in every case, null where nothing is known,
// so a script need not test for them.
nlohmann::json Json(const TSocketRecord& Record)
{
    nlohmann::json Socket = {{"state", StateName(Record.State)}};
    if (Record.State != ESocketState::Unknown) {
        Socket["since"] = UtcTime(Record.SinceMs);
        Socket["by"] = {{"program", Record.SinceProgram}, {"pid", Record.SincePid}};
    } else {
        Socket["since"] = nullptr;
        Socket["by"] = nullptr;
    }
    if (Record.Result == EPressOutcome::None) {
        Socket["last_press"] = nullptr;
    } else {
        // The result is spelled here and not taken from ResultName, whose "cut short" has a space
        // where scripts get "cut-short".
        Socket["last_press"] = {{"action", Record.Action != 0 ? "on" : "off"},
                                {"when", UtcTime(Record.WhenMs)},
                                {"program", Record.Program},
                                {"pid", Record.Pid},
                                {"result", Record.Result == EPressOutcome::Done     ? "done"
                                           : Record.Result == EPressOutcome::Failed ? "failed"
                                                                                   : "cut-short"}};
    }
    return Socket;
}

} // namespace

int ShowStatus(const TSwitchOptions& Options, std::ostream& Out, std::ostream& Errors)
{
    std::string Lock;
    TBoardRecordRead Read;
    std::string Problem;
    try {
        // Kept apart from the read: when only the read raises, Lock is already set and the JSON
        // still names the record's path; when this call raises, "record" is null.
        Lock = BoardLockPath(Options.Host, Options.Port, Options.UID);
        Read = ReadBoardRecord(Lock, BoardLockWait(Options.TimeoutMs));
    } catch (const std::exception& Error) {
        Problem = Error.what();
        Read = {};
    }
    // An empty Problem is the mark of success, which "read", "error" and the exit status below
    // also go by.
    if (!Problem.empty()) {
        Errors << "plonder-switch: " << Problem << "; every socket is unknown" << std::endl;
    }
    if (Options.Json) {
        nlohmann::json Sockets = nlohmann::json::object();
        for (size_t Index = 0; Index < Read.Record.Sockets.size(); ++Index) {
            Sockets[std::string(1, static_cast<char>('A' + Index))] = Json(Read.Record.Sockets[Index]);
        }
        // Both branches of each conditional are wrapped in json because nullptr and a string share
        // no common type.
        nlohmann::json Status = {{"board", Options.UID},
                                 {"record", Lock.empty() ? nlohmann::json(nullptr) : nlohmann::json(BoardRecordPath(Lock))},
                                 {"read", Problem.empty()},
                                 {"error", Problem.empty() ? nlohmann::json(nullptr) : nlohmann::json(Problem)},
                                 {"sockets", Sockets}};
        Out << Status.dump() << std::endl;
    } else {
        for (size_t Index = 0; Index < Read.Record.Sockets.size(); ++Index) {
            Out << Line(static_cast<char>('A' + Index), Read.Record.Sockets[Index]) << '\n';
        }
        Out.flush();
    }
    return Problem.empty() ? 0 : SWITCH_EXIT_NO_RECORD;
}
