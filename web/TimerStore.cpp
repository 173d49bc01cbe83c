/*
 * Turns the four timers into a short text and back, and keeps that text as one file. Save formats
 * the table, writes it under a temporary name and renames it into place; Load checks the file's
 * kind and length and hands its text to ParseTimers, which tests the hash before the fields. Lock
 * is meant to come first and holds a descriptor until the destructor closes it; neither Load nor
 * Save checks that it was taken. Failures of Load and Save are given the file's path on the way
 * out.
 */
#include "web/TimerStore.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace {

// ParseTimers compares this line whole, so changing the text makes the files already written
// unreadable.
constexpr const char* HEADER = "plonder-timers 1";
// Within 2^53 ms, as the record's times, so that a JSON reader takes every time exactly.
constexpr int64_t TIME_MAX_MS = (int64_t{1} << 53) - 1;

// Closes a descriptor when the object goes.
struct TFile {
    explicit TFile(int Fd_) : Fd(Fd_) {}
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;
    ~TFile()
    {
        if (Fd >= 0) {
            close(Fd);
        }
    }
    int Fd;
};

// 64-bit FNV-1a: the same in every build, as a file that outlives the program needs.
std::string HashText(const std::string& Text)
{
    uint64_t Hash = 0xcbf29ce484222325ULL;
    for (const char Character : Text) {
        // Through unsigned char, as a plain char is signed on some platforms and would be
        // sign-extended into the upper bits.
        Hash ^= static_cast<unsigned char>(Character);
        Hash *= 0x100000001b3ULL;
    }
    char Buffer[17] = {};
    std::snprintf(Buffer, sizeof Buffer, "%016llx", static_cast<unsigned long long>(Hash));
    return Buffer;
}

const char* StageText(ETimerStage Stage)
{
    switch (Stage) {
    case ETimerStage::Pending:
        return "pending";
    case ETimerStage::Firing:
        return "firing";
    case ETimerStage::Overdue:
        return "overdue";
    case ETimerStage::None:
        break;
    }
    return "none";
}

// Reads a plain decimal from 0 to TIME_MAX_MS. A sign, a space or a leading zero is refused, so a
// value has one spelling: "0" and "17" pass, "017" and "+17" do not.
int64_t Number(const std::string& Field, const std::string& What)
{
    // The length is tested before stoll: the largest value taken, 9007199254740991, has 16 digits,
    // and no 16-digit number overflows an int64_t.
    if (Field.empty() || Field.size() > 16 || Field.find_first_not_of("0123456789") != std::string::npos ||
        (Field.size() > 1 && Field[0] == '0')) {
        throw ETimerStoreException(What + " '" + Field + "' is not a number");
    }
    const int64_t Value = std::stoll(Field);
    if (Value > TIME_MAX_MS) {
        throw ETimerStoreException(What + " " + Field + " is out of range");
    }
    return Value;
}

// Keeps empty parts: n separators give n + 1 parts. A doubled space in a socket's line therefore
// gives ParseEntry six fields, and the line is refused.
std::vector<std::string> Split(const std::string& Text, char Separator)
{
    std::vector<std::string> Parts;
    size_t Start = 0;
    for (;;) {
        const size_t End = Text.find(Separator, Start);
        Parts.push_back(Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
        if (End == std::string::npos) {
            return Parts;
        }
        Start = End + 1;
    }
}

TTimerEntry ParseEntry(const std::string& Line, char Socket)
{
    // "a pending 1800000600000 1799999999000 0": the stage, the end, when it was set, when its Off
    // was last pressed.
    const std::vector<std::string> Field = Split(Line, ' ');
    const std::string Name = std::string("socket ") + static_cast<char>(Socket - 'a' + 'A');
    if (Field.size() != 5 || Field[0] != std::string(1, Socket)) {
        throw ETimerStoreException("the line of " + Name + " is not one");
    }
    TTimerEntry Entry;
    if (Field[1] == "pending") {
        Entry.Stage = ETimerStage::Pending;
    } else if (Field[1] == "firing") {
        Entry.Stage = ETimerStage::Firing;
    } else if (Field[1] == "overdue") {
        Entry.Stage = ETimerStage::Overdue;
    } else if (Field[1] != "none") {
        throw ETimerStoreException(Name + " has no stage");
    }
    Entry.EndMs = Number(Field[2], Name + "'s end");
    Entry.SetMs = Number(Field[3], Name + "'s time set");
    Entry.FiringMs = Number(Field[4], Name + "'s press time");
    // None has three zeros. The other stages need an end and a set time, and a press time exactly
    // when they are not Pending: "a pending 1600000 1000000 0" fits, "a firing 1600000 1000000 0"
    // does not.
    const bool Fits = Entry.Stage == ETimerStage::None
                          ? Entry.EndMs == 0 && Entry.SetMs == 0 && Entry.FiringMs == 0
                          : Entry.EndMs != 0 && Entry.SetMs != 0 &&
                                (Entry.Stage == ETimerStage::Pending) == (Entry.FiringMs == 0);
    if (!Fits) {
        throw ETimerStoreException(Name + "'s stage and its times do not fit");
    }
    return Entry;
}

std::string SystemError(const std::string& What)
{
    return What + ": " + std::strerror(errno);
}

void WriteAll(int Fd, const std::string& Text)
{
    size_t Written = 0;
    while (Written < Text.size()) {
        // write may take only part of the text, so the loop goes on from the first byte not yet
        // taken.
        const ssize_t Put = write(Fd, Text.data() + Written, Text.size() - Written);
        if (Put < 0 && errno == EINTR) {
            continue;
        }
        if (Put <= 0) {
            throw ETimerStoreException(SystemError("cannot write it"));
        }
        Written += static_cast<size_t>(Put);
    }
}

} // namespace

std::string FormatTimers(const TTimerTable& Table)
{
    std::string Body = std::string(HEADER) + "\n";
    for (size_t Index = 0; Index < Table.size(); ++Index) {
        const TTimerEntry& Entry = Table[Index];
        // None is written with zeros whatever the entry holds, and Pending with a zero press time,
        // because ParseEntry refuses them otherwise.
        const bool Set = Entry.Stage != ETimerStage::None;
        Body += std::string(1, static_cast<char>('a' + Index)) + " " + StageText(Entry.Stage) + " " +
                std::to_string(Set ? Entry.EndMs : 0) + " " + std::to_string(Set ? Entry.SetMs : 0) + " " +
                std::to_string(Set && Entry.Stage != ETimerStage::Pending ? Entry.FiringMs : 0) + "\n";
    }
    // The hash covers the header and the socket lines, the last newline included; ParseTimers must
    // cut the text at the same place.
    return Body + "check " + HashText(Body) + "\n";
}

// Works from the outside in: length, ending, number of lines, hash, then the fields. A damaged
// field is thus told as a failed check.
TTimerTable ParseTimers(const std::string& Text)
{
    if (Text.empty()) {
        throw ETimerStoreException("it is empty");
    }
    if (Text.size() > TIMER_FILE_MAX_BYTES) {
        throw ETimerStoreException("longer than " + std::to_string(TIMER_FILE_MAX_BYTES) + " bytes");
    }
    if (Text.back() != '\n') {
        throw ETimerStoreException("its last line is cut short");
    }
    std::vector<std::string> Lines = Split(Text.substr(0, Text.size() - 1), '\n');
    if (Lines.size() != 6 || Lines[0] != HEADER) {
        throw ETimerStoreException("it does not have the six lines of a timers' file");
    }
    // Everything up to the check line, with the newline before it. A proper check line has 22
    // characters, so 23 bytes go with its own newline.
    const std::string Body = Text.substr(0, Text.size() - Lines[5].size() - 1);
    if (Lines[5] != "check " + HashText(Body)) {
        throw ETimerStoreException("its check does not match its text");
    }
    TTimerTable Table;
    for (size_t Index = 0; Index < Table.size(); ++Index) {
        Table[Index] = ParseEntry(Lines[Index + 1], static_cast<char>('a' + Index));
    }
    return Table;
}

// FilePath is built from the member, as the parameter has been moved from; Directory must stay
// declared before FilePath.
TTimerStore::TTimerStore(std::string Directory_) : Directory(std::move(Directory_)), FilePath(Directory + "/timers")
{
}

TTimerStore::~TTimerStore()
{
    if (LockFd >= 0) {
        close(LockFd);
    }
}

void TTimerStore::Lock()
{
    // Opening the file again would give a new open file description, whose flock would conflict
    // with the one this store already holds.
    if (LockFd >= 0) {
        return;
    }
    const std::string Path = FilePath + ".lock";
    try {
        std::error_code Ignored;
        if (!std::filesystem::is_directory(Directory, Ignored)) {
            std::filesystem::create_directories(Directory);
            std::filesystem::permissions(Directory, std::filesystem::perms::owner_all);
        }
    } catch (const std::filesystem::filesystem_error& Problem) {
        throw ETimerStoreException("Cannot keep the timers in " + Directory + ": " + Problem.code().message());
    }
    // O_CLOEXEC matters for the lock: a program started from this one would otherwise inherit the
    // descriptor and could keep the flock after the service ended.
    TFile File(open(Path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (File.Fd < 0) {
        throw ETimerStoreException("Cannot keep the timers in " + Directory + ": " + SystemError("cannot open " + Path));
    }
    while (flock(File.Fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            throw ETimerStoreInUseException("Cannot keep the timers in " + Directory +
                                            ": another program keeps its timers there (it holds " + Path +
                                            "); give each its own state directory");
        }
        throw ETimerStoreException("Cannot keep the timers in " + Directory + ": " + SystemError("cannot lock " + Path));
    }
    // LockFd takes over the descriptor; the -1 left in File keeps its destructor from closing it
    // and dropping the lock.
    LockFd = std::exchange(File.Fd, -1);
}

TTimerTable TTimerStore::Load() const
{
    const auto Error = [this](const std::string& What) {
        return ETimerStoreException("Cannot use the timers' file " + FilePath + ": " + What);
    };
    // Without following a link and without blocking on a FIFO, so that nothing put at the name
    // can lead the service elsewhere or hold its start up.
    const TFile File(open(FilePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (File.Fd < 0) {
        // No file yet is not an error: the table returned has None for each socket.
        if (errno == ENOENT) {
            return {};
        }
        throw Error(errno == ELOOP ? std::string("it is a symbolic link") : SystemError("cannot open it"));
    }
    struct stat Status {};
    // Asked of the open descriptor, not of the path, so the answer concerns the very file read
    // below.
    if (fstat(File.Fd, &Status) != 0) {
        throw Error(SystemError("cannot read it"));
    }
    if (!S_ISREG(Status.st_mode)) {
        throw Error("it is not a regular file");
    }
    std::string Text;
    char Buffer[1024];
    for (;;) {
        const ssize_t Got = read(File.Fd, Buffer, sizeof Buffer);
        if (Got < 0 && errno == EINTR) {
            continue;
        }
        if (Got < 0) {
            throw Error(SystemError("cannot read it"));
        }
        if (Got == 0) {
            break;
        }
        Text.append(Buffer, static_cast<size_t>(Got));
        // Tested while reading, so a huge file is not taken into memory: at most 4096 + 1024 bytes
        // are held before it is refused.
        if (Text.size() > TIMER_FILE_MAX_BYTES) {
            throw Error("it is not a timers' file: longer than " + std::to_string(TIMER_FILE_MAX_BYTES) + " bytes");
        }
    }
    try {
        return ParseTimers(Text);
    } catch (const ETimerStoreException& Problem) {
        throw Error(std::string("it is not a timers' file: ") + Problem.what());
    }
}

void TTimerStore::Save(const TTimerTable& Table) const
{
    try {
        std::error_code Ignored;
        if (!std::filesystem::is_directory(Directory, Ignored)) {
            std::filesystem::create_directories(Directory);
            std::filesystem::permissions(Directory, std::filesystem::perms::owner_all);
        }
        // In the file's own directory, since rename is atomic only within one file system. The
        // name is fixed, so two saves must not run at once; TTimers::Persist sees to that with
        // SaveMutex.
        const std::string Temporary = FilePath + ".new";
        {
            const TFile File(open(Temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (File.Fd < 0) {
                throw ETimerStoreException(SystemError("cannot make " + Temporary));
            }
            WriteAll(File.Fd, FormatTimers(Table));
            // Synced before the rename; otherwise a power cut could leave the new name on the disk
            // without its contents.
            if (fsync(File.Fd) != 0) {
                throw ETimerStoreException(SystemError("cannot sync it"));
            }
        }
        if (rename(Temporary.c_str(), FilePath.c_str()) != 0) {
            // The message is taken first, as unlink may change errno.
            const std::string Text = SystemError("cannot replace it");
            unlink(Temporary.c_str());
            throw ETimerStoreException(Text);
        }
        // The rename itself is on the disk only once the directory is.
        const TFile Folder(open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (Folder.Fd < 0 || fsync(Folder.Fd) != 0) {
            throw ETimerStoreException(SystemError("cannot sync its directory"));
        }
    } catch (const std::filesystem::filesystem_error& Problem) {
        throw ETimerStoreException("Cannot write the timers' file " + FilePath + ": cannot make its directory: " +
                                   Problem.code().message());
    } catch (const ETimerStoreException& Problem) {
        throw ETimerStoreException("Cannot write the timers' file " + FilePath + ": " + Problem.what());
    }
}
