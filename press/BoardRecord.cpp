/*
 * Keeps the last press and the resulting state of a board's four sockets in a small text file that
 * several programs share. UpdateBoardRecord reads the old text, applies one press with NotePress
 * and writes the new text over it; ReadBoardRecord takes the lock itself and only reads. Both go
 * through ParseBoardRecord, which accepts just the form that FormatBoardRecord writes, so a change
 * to one needs the same change to the other. Problems that do not stop the work go through
 * TellBoardRecordProblem, whose sink and memory of told texts are shared by all threads under one
 * mutex.
 */
#include "press/BoardRecord.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "press/BoardLock.h"
#include "press/GuardedFile.h"

namespace {

constexpr TGuardedKind RECORD_FILE{"a board's record", "read and write it"};
constexpr const char* RECORD_HEADER = "plonder-record 1";
// What a program's name may hold in the record: printable characters other than a space.
constexpr size_t PROGRAM_NAME_MAX = 32;
// Within 2^53 ms, so that a JSON reader takes every time exactly.
constexpr int64_t TIME_MAX_MS = (int64_t{1} << 53) - 1;
// PID_MAX_LIMIT of Linux.
constexpr int64_t PID_MAX = 4194304;

EBoardRecordException RecordError(const std::string& Path, const std::string& What)
{
    return EBoardRecordException("Cannot use the record " + Path + ": " + What);
}

// ParseSocket compares against these same words, so a word changed here alone makes new records
// unreadable.
const char* StateText(ESocketState State)
{
    return State == ESocketState::On ? "on" : State == ESocketState::Off ? "off" : "unknown";
}

const char* ResultText(EPressOutcome Result)
{
    switch (Result) {
    case EPressOutcome::Done:
        return "done";
    case EPressOutcome::Failed:
        return "failed";
    case EPressOutcome::CutShort:
        return "cut-short";
    case EPressOutcome::None:
        break;
    }
    return "none";
}

// Makes a name fit for one space-separated field: "my prog" becomes "my_prog", and an empty name
// or "-" becomes "?". Applying it twice changes nothing more, which lets ParseSocket test a name
// by comparing it with its own ProgramField.
std::string ProgramField(const std::string& Name)
{
    std::string Field = Name.substr(0, PROGRAM_NAME_MAX);
    for (char& Character : Field) {
        if (Character <= ' ' || Character > '~') {
            Character = '_';
        }
    }
    // "-" stands for no program in the file.
    return Field.empty() || Field == "-" ? "?" : Field;
}

// A decimal number of at most 16 digits within Max; no sign, no spaces.
int64_t Number(const std::string& Field, int64_t Max, const std::string& What)
{
    // Sixteen digits stay far below the int64_t limit, so stoll cannot overflow before the check
    // against Max. A leading zero is refused, so each value has one spelling: "0" passes, "007"
    // does not.
    if (Field.empty() || Field.size() > 16 || Field.find_first_not_of("0123456789") != std::string::npos ||
        (Field.size() > 1 && Field[0] == '0')) {
        throw EBoardRecordException(What + " '" + Field + "' is not a number");
    }
    const int64_t Value = std::stoll(Field);
    if (Value > Max) {
        throw EBoardRecordException(What + " " + Field + " is out of range");
    }
    return Value;
}

// Empty fields are kept: "a  on" with two spaces gives "a", "" and "on". A doubled or trailing
// space therefore changes the count and fails the test for ten fields in ParseSocket.
std::vector<std::string> Fields(const std::string& Line)
{
    std::vector<std::string> Result;
    size_t Start = 0;
    for (;;) {
        const size_t Space = Line.find(' ', Start);
        Result.push_back(Line.substr(Start, Space == std::string::npos ? std::string::npos : Space - Start));
        if (Space == std::string::npos) {
            return Result;
        }
        Start = Space + 1;
    }
}

TSocketRecord ParseSocket(const std::string& Line, char Socket)
{
    // "a on 1767500000123 4242 plonder-switch on 1767500000123 done 4242 plonder-switch": the state,
    // since when and by whom, then the last press.
    std::vector<std::string> Field = Fields(Line);
    const std::string Name = std::string("socket ") + static_cast<char>(Socket - 'a' + 'A');
    if (Field.size() != 10 || Field[0] != std::string(1, Socket)) {
        throw EBoardRecordException("the line of " + Name + " is not one");
    }
    TSocketRecord Record;
    if (Field[1] == "on") {
        Record.State = ESocketState::On;
    } else if (Field[1] == "off") {
        Record.State = ESocketState::Off;
    } else if (Field[1] != "unknown") {
        throw EBoardRecordException(Name + " has no state");
    }
    Record.SinceMs = Number(Field[2], TIME_MAX_MS, Name + "'s time");
    Record.SincePid = Number(Field[3], PID_MAX, Name + "'s PID");
    Record.SinceProgram = Field[4];
    // The last press's fields follow.
    Field.erase(Field.begin() + 2, Field.begin() + 4);
    const std::map<std::string, EPressOutcome> Results = {{"none", EPressOutcome::None},
                                                         {"done", EPressOutcome::Done},
                                                         {"failed", EPressOutcome::Failed},
                                                         {"cut-short", EPressOutcome::CutShort}};
    // With the two numbers at 2 and 3 erased, index 3 is the press's action, 4 its time, 5 its
    // result, 6 its PID and 7 its program; index 2 now holds the program already taken as
    // SinceProgram.
    const auto Result = Results.find(Field[5]);
    if (Result == Results.end()) {
        throw EBoardRecordException(Name + "'s last press has no result");
    }
    Record.Result = Result->second;
    Record.WhenMs = Number(Field[4], TIME_MAX_MS, Name + "'s press time");
    Record.Pid = Number(Field[6], PID_MAX, Name + "'s PID");
    Record.Program = Field[7];
    // A socket without a press must carry the exact placeholders "- 0 none 0 -" in its last five
    // fields. The "-" is then cleared, so the parsed entry equals a default TSocketRecord.
    if (Record.Result == EPressOutcome::None) {
        if (Field[3] != "-" || Record.WhenMs != 0 || Record.Pid != 0 || Record.Program != "-") {
            throw EBoardRecordException(Name + " was never pressed but names a press");
        }
        Record.Program.clear();
    } else {
        if (Field[3] != "on" && Field[3] != "off") {
            throw EBoardRecordException(Name + "'s last press has no action");
        }
        Record.Action = Field[3] == "on" ? 1 : 0;
        // The name must be one that ProgramField leaves alone: "-" fails because it would become
        // "?", and so does a name with an unprintable character. Zero is kept for "no press", so
        // it cannot be a time or PID here.
        if (Record.Program.empty() || Record.Program.size() > PROGRAM_NAME_MAX ||
            ProgramField(Record.Program) != Record.Program || Record.WhenMs == 0 || Record.Pid == 0) {
            throw EBoardRecordException(Name + "'s last press names no program, PID or time");
        }
    }
    // A known state was left by a press that was done; an unknown one by none or a cut-short one.
    const bool Known = Record.State != ESocketState::Unknown;
    // The state and its three origin fields must agree: "unknown 0 0 -" passes, while "on 0 0 -"
    // and "unknown 0 4242 -" are refused.
    if (Known != (Record.SinceMs != 0) || Known != (Record.SincePid != 0) ||
        (Known ? Record.SinceProgram.empty() || Record.SinceProgram.size() > PROGRAM_NAME_MAX ||
                     ProgramField(Record.SinceProgram) != Record.SinceProgram
               : Record.SinceProgram != "-")) {
        throw EBoardRecordException(Name + "'s state and its time do not fit");
    }
    if (!Known) {
        Record.SinceProgram.clear();
    }
    return Record;
}

std::string HashText(const std::string& Body)
{
    // Sixteen hex digits and the terminating zero. The padding with zeros keeps the check line at
    // a fixed length.
    char Text[17] = {};
    std::snprintf(Text, sizeof Text, "%016llx", static_cast<unsigned long long>(GuardedHash(Body)));
    return Text;
}

std::string ProgramName()
{
    return program_invocation_short_name;
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The text of the regular file at Fd, at most BOARD_RECORD_MAX_BYTES.
std::string ReadAll(int Fd, const std::string& Path)
{
    // The length of the text so far is also the read offset, so the descriptor's own position
    // plays no part. The limit is tested after each append: a file of exactly 4096 bytes is
    // accepted, and one byte more raises.
    std::string Text;
    char Buffer[1024];
    for (;;) {
        const ssize_t Got = pread(Fd, Buffer, sizeof Buffer, static_cast<off_t>(Text.size()));
        if (Got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw RecordError(Path, std::string("cannot read it: ") + std::strerror(errno));
        }
        if (Got == 0) {
            return Text;
        }
        Text.append(Buffer, static_cast<size_t>(Got));
        if (Text.size() > BOARD_RECORD_MAX_BYTES) {
            throw RecordError(Path, "it is not a record: longer than " + std::to_string(BOARD_RECORD_MAX_BYTES) +
                                        " bytes");
        }
    }
}

// Adds the file's path to the parser's message, which ParseBoardRecord cannot know.
TBoardRecord ParseFile(const std::string& Text, const std::string& Path)
{
    try {
        return ParseBoardRecord(Text);
    } catch (const EBoardRecordException& Error) {
        throw RecordError(Path, std::string("it is not a record: ") + Error.what());
    }
}

// Guards both TellSink and Told.
std::mutex TellMutex;
std::function<void(const std::string&)> TellSink;
// The last text told for each record path; no entry means that nothing is outstanding for it.
std::map<std::string, std::string> Told;

} // namespace

std::string BoardRecordPath(const std::string& LockPath)
{
    // "x.lock" gives "x.record" and "x" gives "x.record" too, so two locks that differ only by the
    // suffix would share a record. A path that is just ".lock" keeps its name and gives
    // ".lock.record".
    const std::string Suffix = ".lock";
    if (LockPath.size() > Suffix.size() &&
        LockPath.compare(LockPath.size() - Suffix.size(), Suffix.size(), Suffix) == 0) {
        return LockPath.substr(0, LockPath.size() - Suffix.size()) + ".record";
    }
    return LockPath + ".record";
}

std::string FormatBoardRecord(const TBoardRecord& Record)
{
    std::string Body = std::string(RECORD_HEADER) + "\n";
    for (size_t Index = 0; Index < Record.Sockets.size(); ++Index) {
        const TSocketRecord& Socket = Record.Sockets[Index];
        // Pressed and Known decide which fields are real and which are placeholders, whatever
        // stale values the entry holds. A socket never pressed gives "a unknown 0 0 - - 0 none 0
        // -". Times and PIDs are not checked here: a press with time 0 would be written but
        // refused by ParseBoardRecord.
        const bool Pressed = Socket.Result != EPressOutcome::None;
        const bool Known = Socket.State != ESocketState::Unknown;
        Body += std::string(1, static_cast<char>('a' + Index)) + " " + StateText(Socket.State) + " " +
                std::to_string(Known ? Socket.SinceMs : 0) + " " + std::to_string(Known ? Socket.SincePid : 0) + " " +
                (Known ? ProgramField(Socket.SinceProgram) : "-") + " " + (!Pressed ? "-" : Socket.Action != 0 ? "on" : "off") + " " +
                std::to_string(Pressed ? Socket.WhenMs : 0) + " " + ResultText(Socket.Result) + " " +
                std::to_string(Pressed ? Socket.Pid : 0) + " " + (Pressed ? ProgramField(Socket.Program) : "-") +
                "\n";
    }
    // The hash covers the header and the socket lines with their newlines, but not the check line
    // itself.
    return Body + "check " + HashText(Body) + "\n";
}

TBoardRecord ParseBoardRecord(const std::string& Text)
{
    if (Text.empty()) {
        throw EBoardRecordException("it is empty");
    }
    if (Text.size() > BOARD_RECORD_MAX_BYTES) {
        throw EBoardRecordException("longer than " + std::to_string(BOARD_RECORD_MAX_BYTES) + " bytes");
    }
    std::vector<std::string> Lines;
    size_t Start = 0;
    while (Start < Text.size()) {
        // Every line must end in a newline, the last one included, so a text that stops in the
        // middle of a line is refused here.
        const size_t End = Text.find('\n', Start);
        if (End == std::string::npos) {
            throw EBoardRecordException("its last line is cut short");
        }
        Lines.push_back(Text.substr(Start, End - Start));
        Start = End + 1;
    }
    // The header, four sockets and the check make six; the loop below relies on this count when it
    // takes Lines[1] to Lines[4].
    if (Lines.size() != 6 || Lines[0] != RECORD_HEADER) {
        throw EBoardRecordException("it does not have the record's six lines");
    }
    const std::string Check = Lines[5];
    // Cuts off the check line and its newline, which leaves the bytes that FormatBoardRecord
    // hashed. A check line of 22 characters takes 23 bytes off the text.
    const std::string Body = Text.substr(0, Text.size() - Check.size() - 1);
    if (Check != "check " + HashText(Body)) {
        throw EBoardRecordException("its check does not match its text (written in part?)");
    }
    TBoardRecord Record;
    for (size_t Index = 0; Index < Record.Sockets.size(); ++Index) {
        Record.Sockets[Index] = ParseSocket(Lines[Index + 1], static_cast<char>('a' + Index));
    }
    return Record;
}

void NotePress(TBoardRecord& Record, char Socket, int32_t Action, EPressOutcome Result, int64_t WhenMs, int64_t Pid,
               const std::string& Program)
{
    // A letter outside 'a' to 'd' makes at() throw before anything changes; 'A' wraps to a huge
    // index and is caught as well.
    TSocketRecord& Entry = Record.Sockets.at(RecordIndex(Socket));
    Entry.Result = Result;
    Entry.Action = Action;
    Entry.WhenMs = WhenMs;
    Entry.Pid = Pid;
    Entry.Program = ProgramField(Program);
    // Done sets the state and its origin, CutShort wipes both, and Failed falls through with them
    // untouched. After "on" done at 1000 and "off" failed at 2000, the state is still On since
    // 1000 while the last press is the failed one at 2000.
    if (Result == EPressOutcome::Done) {
        Entry.State = Action != 0 ? ESocketState::On : ESocketState::Off;
        Entry.SinceMs = WhenMs;
        Entry.SincePid = Pid;
        Entry.SinceProgram = Entry.Program;
    } else if (Result == EPressOutcome::CutShort) {
        Entry.State = ESocketState::Unknown;
        Entry.SinceMs = 0;
        Entry.SincePid = 0;
        Entry.SinceProgram.clear();
    }
}

void UpdateBoardRecord(const std::string& Path, char Socket, int32_t Action, EPressOutcome Result)
{
    TFdGuard File(-1);
    try {
        // Opened for reading and writing at once, and made when missing, so the old text and the
        // new one go through the same descriptor.
        File.Fd = OpenGuardedFile(Path, O_RDWR, 0666, true, RECORD_FILE);
    } catch (const EGuardedFileException& Error) {
        throw RecordError(Path, Error.what());
    }
    TBoardRecord Record;
    try {
        const std::string Text = ReadAll(File.Fd, Path);
        // A file just made is empty and simply leaves Record at its defaults; ReadBoardRecord, in
        // contrast, refuses an empty file.
        if (!Text.empty()) {
            Record = ParseFile(Text, Path);
        }
    } catch (const EBoardRecordException& Error) {
        // The exception came before Record was assigned, so it still holds four unknown sockets,
        // and the press below is noted in that.
        TellBoardRecordProblem(Path, std::string(Error.what()) + "; it is written anew, its other sockets unknown");
    }
    NotePress(Record, Socket, Action, Result, NowMs(), getpid(), ProgramName());
    const std::string Text = FormatBoardRecord(Record);
    // In place, as the file may belong to another user: its readers wait for the lock that the
    // caller holds, and the check tells them of a write that a crash cut short.
    size_t Written = 0;
    while (Written < Text.size()) {
        // pwrite may take only part of the text; the loop goes on from Written until all of it is
        // in.
        const ssize_t Put = pwrite(File.Fd, Text.data() + Written, Text.size() - Written, static_cast<off_t>(Written));
        if (Put < 0 && errno == EINTR) {
            continue;
        }
        if (Put <= 0) {
            throw RecordError(Path, std::string("cannot write it: ") + std::strerror(errno));
        }
        Written += static_cast<size_t>(Put);
    }
    // A shorter text leaves the tail of the old one behind: "done" in place of "failed" ends two
    // bytes earlier. Without the cut those bytes would make the record unreadable.
    if (ftruncate(File.Fd, static_cast<off_t>(Text.size())) != 0) {
        throw RecordError(Path, std::string("cannot write it: ") + std::strerror(errno));
    }
    // Only after a complete write, so that the same problem is told again if it comes back later.
    BoardRecordGood(Path);
}

TBoardRecordRead ReadBoardRecord(const std::string& LockPath, std::chrono::milliseconds Wait)
{
    const std::string Path = BoardRecordPath(LockPath);
    // Taken before the file is opened and declared before File, so the descriptor is closed first
    // and the lock is held through the whole read.
    const TBoardLockHold Hold(LockPath, Wait, "another program is pressing a socket", EBoardLockMode::Shared);
    TFdGuard File(-1);
    try {
        File.Fd = OpenGuardedFile(Path, O_RDONLY, 0666, false, RECORD_FILE);
    } catch (const EGuardedFileException& Error) {
        throw RecordError(Path, Error.what());
    }
    TBoardRecordRead Read;
    // No file is not an error here: the defaults go back, with every socket unknown and Exists
    // false.
    if (File.Fd < 0) {
        return Read;
    }
    Read.Record = ParseFile(ReadAll(File.Fd, Path), Path);
    Read.Exists = true;
    return Read;
}

void TellBoardRecordProblem(const std::string& Path, const std::string& Text)
{
    std::function<void(const std::string&)> Sink;
    {
        const std::lock_guard Lock(TellMutex);
        std::string& Last = Told[Path];
        if (Last == Text) {
            return;
        }
        Last = Text;
        // Copied under the mutex and called after it is released, so a slow sink holds up no other
        // thread and a sink may itself call these functions without a deadlock.
        Sink = TellSink;
    }
    if (Sink) {
        Sink(Text);
    } else {
        std::cerr << program_invocation_short_name << ": " << Text << std::endl;
    }
}

// An empty function brings back standard error.
void SetBoardRecordSink(std::function<void(const std::string& Text)> Sink)
{
    const std::lock_guard Lock(TellMutex);
    TellSink = std::move(Sink);
}

void BoardRecordGood(const std::string& Path)
{
    const std::lock_guard Lock(TellMutex);
    Told.erase(Path);
}
