#include "press/BoardLock.h"

#include <deviceaccess/connection/Base58.h>
#include <deviceaccess/connection/BoundedConnect.h>
#include <deviceaccess/devices/Device.h>

#include "press/GuardedFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

using deviceaccess::TDevice;
using deviceaccess::detail::Base58Encode;
using deviceaccess::detail::ResolveIPv4Within;
using deviceaccess::detail::TConnectCancel;

namespace {

using Clock = std::chrono::steady_clock;

// How often a busy lock is tried again. flock has no time-out of its own.
constexpr std::chrono::milliseconds POLL_INTERVAL{5};

// How long a host name may take to resolve: the name is looked up before every press.
constexpr std::chrono::milliseconds RESOLVE_BOUND{500};

// A host name that does not resolve and is longer than this is cut, with a hash of the whole.
constexpr size_t HOST_NAME_KEPT = 64;
constexpr size_t HOST_NAME_CUT = 40;

std::string Sanitised(const std::string& Text)
{
    std::string Name = Text;
    for (char& Character : Name) {
        const bool Kept = (Character >= 'a' && Character <= 'z') || (Character >= 'A' && Character <= 'Z') ||
                          (Character >= '0' && Character <= '9') || Character == '.' || Character == '_' ||
                          Character == '-';
        if (!Kept) {
            Character = '_';
        }
    }
    return Name;
}

// Host names are case-insensitive, and "localhost." names "localhost".
std::string FoldedHost(const std::string& Host)
{
    std::string Folded = Host;
    for (char& Character : Folded) {
        if (Character >= 'A' && Character <= 'Z') {
            Character = static_cast<char>(Character - 'A' + 'a');
        }
    }
    while (!Folded.empty() && Folded.back() == '.') {
        Folded.pop_back();
    }
    return Folded;
}

std::string Dotted(const in_addr& Address)
{
    char Text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &Address, Text, sizeof Text);
    return Text;
}

// The daemon's address as the connection reaches it. A resolution that fails or takes too long
// falls back on this process's last one of the same name, so that a slow name server does not
// give one program two locks for one board.
std::string HostKey(const std::string& Host)
{
    in_addr Address{};
    if (inet_pton(AF_INET, Host.c_str(), &Address) == 1) {
        return Dotted(Address);
    }
    const std::string Folded = FoldedHost(Host);
    static std::mutex Mutex;
    static std::map<std::string, std::string> Resolved;
    if (ResolveIPv4Within(Host, Clock::now() + RESOLVE_BOUND, TConnectCancel{nullptr, nullptr}, Address) == 0) {
        const std::lock_guard Lock(Mutex);
        return Resolved[Folded] = Dotted(Address);
    }
    {
        const std::lock_guard Lock(Mutex);
        if (const auto Found = Resolved.find(Folded); Found != Resolved.end()) {
            return Found->second;
        }
    }
    if (Folded.size() <= HOST_NAME_KEPT) {
        return Sanitised(Folded);
    }
    char Hash[17] = {};
    std::snprintf(Hash, sizeof Hash, "%016llx", static_cast<unsigned long long>(GuardedHash(Folded)));
    return Sanitised(Folded.substr(0, HOST_NAME_CUT)) + "~" + Hash;
}

// ---- the lock's own errors ----

EBoardLockException LockError(const std::string& Path, const std::string& What)
{
    return EBoardLockException("Cannot use the press lock " + Path + ": " + What);
}

// The directory holds the markers (see TBoardLockHold); opening it first also tells a missing
// directory from a missing file.
int OpenDirectory(const std::string& Path)
{
    const std::string Directory = DirectoryOf(Path);
    const int Fd = open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (Fd >= 0) {
        return Fd;
    }
    const int Error = errno;
    if (Error == ENOENT) {
        throw LockError(Path, "its directory " + Directory + " does not exist");
    }
    if (Error == ENOTDIR) {
        throw LockError(Path, Directory + " is not a directory");
    }
    throw LockError(Path, "cannot open its directory " + Directory + ": " + std::strerror(Error));
}

constexpr TGuardedKind LOCK_FILE{"a press lock", "read it"};

// A descriptor of the regular file at Path, made when missing. flock needs only a read-only
// descriptor, so every user can take the lock of a file another user made.
int OpenLockFile(const std::string& Path)
{
    try {
        return OpenGuardedFile(Path, O_RDONLY, 0644, true, LOCK_FILE);
    } catch (const EGuardedFileException& Error) {
        throw LockError(Path, Error.what());
    }
}

// Whether Path still names the file open at Fd: its maker may have deleted or replaced it.
bool StillNamed(const std::string& Path, int Fd)
{
    struct stat Open{};
    struct stat Named{};
    if (fstat(Fd, &Open) != 0) {
        throw LockError(Path, std::strerror(errno));
    }
    if (lstat(Path.c_str(), &Named) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        throw LockError(Path, std::strerror(errno));
    }
    return Named.st_dev == Open.st_dev && Named.st_ino == Open.st_ino;
}

// ---- the marker ----

// Where in the directory a lock's marker lies: an offset made from the file's name, within the
// range an off_t can address.
off_t MarkerOffset(const std::string& Path)
{
    const size_t Slash = Path.rfind('/');
    const std::string Name = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
    return static_cast<off_t>(GuardedHash(Name) & ((uint64_t{1} << 62) - 1));
}

void SetMarker(int DirectoryFd, off_t Offset, short Type, const std::string& Path)
{
    struct flock Range{};
    Range.l_type = Type;
    Range.l_whence = SEEK_SET;
    Range.l_start = Offset;
    Range.l_len = 1;
    while (fcntl(DirectoryFd, F_OFD_SETLK, &Range) != 0) {
        if (errno != EINTR) {
            throw LockError(Path, std::string("cannot mark it in its directory: ") + std::strerror(errno));
        }
    }
}

// Whether an open file description other than ours holds a marker at Offset.
bool OtherMarker(int DirectoryFd, off_t Offset, const std::string& Path)
{
    struct flock Range{};
    Range.l_type = F_WRLCK;
    Range.l_whence = SEEK_SET;
    Range.l_start = Offset;
    Range.l_len = 1;
    if (fcntl(DirectoryFd, F_OFD_GETLK, &Range) != 0) {
        throw LockError(Path, std::string("cannot read the marks of its directory: ") + std::strerror(errno));
    }
    return Range.l_type != F_UNLCK;
}

// ---- the holder ----

// "plonder-switch, PID 1234" for the process that holds a flock on the file at Dev and Ino, as
// /proc/locks tells it, or "" when it does not (a holder in another PID namespace, or a file that
// was deleted since).
std::string HolderOf(dev_t Dev, ino_t Ino)
{
    std::ifstream Locks("/proc/locks");
    std::string Line;
    while (std::getline(Locks, Line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a waiter's line has "->" after the number.
        std::istringstream Fields(Line);
        std::string Number, Kind, Advisory, Access, File;
        long Pid = 0;
        if (!(Fields >> Number >> Kind) || Kind == "->" || Kind != "FLOCK" ||
            !(Fields >> Advisory >> Access >> Pid >> File) || Pid <= 0) {
            continue;
        }
        unsigned Major = 0, Minor = 0;
        unsigned long long Inode = 0;
        if (std::sscanf(File.c_str(), "%x:%x:%llu", &Major, &Minor, &Inode) != 3 || Major != major(Dev) ||
            Minor != minor(Dev) || Inode != Ino) {
            continue;
        }
        std::string Name;
        std::ifstream Comm("/proc/" + std::to_string(Pid) + "/comm");
        std::getline(Comm, Name);
        return (Name.empty() ? "" : Name + ", ") + "PID " + std::to_string(Pid);
    }
    return "";
}

// The turn file beside a lock: "x.lock" gives "x.turn".
std::string TurnPath(const std::string& Path)
{
    const std::string Suffix = ".lock";
    if (Path.size() > Suffix.size() && Path.compare(Path.size() - Suffix.size(), Suffix.size(), Suffix) == 0) {
        return Path.substr(0, Path.size() - Suffix.size()) + ".turn";
    }
    return Path + ".turn";
}

std::string HolderOfPath(const std::string& Path)
{
    struct stat Info{};
    return lstat(Path.c_str(), &Info) == 0 ? HolderOf(Info.st_dev, Info.st_ino) : "";
}

// The holder of the lock, or else of its turn: a program that keeps the turn and never takes the
// lock holds up every other.
std::string BusyMessage(const std::string& Busy, const std::string& Path)
{
    if (const std::string Holder = HolderOfPath(Path); !Holder.empty()) {
        return Busy + " (" + Holder + ", holds " + Path + ")";
    }
    const std::string Turn = TurnPath(Path);
    if (const std::string Holder = HolderOfPath(Turn); !Holder.empty()) {
        return Busy + " (" + Holder + ", holds " + Turn + ")";
    }
    return Busy + " (a program the system does not name holds " + Path + ")";
}

// Tries Attempt every POLL_INTERVAL until it succeeds (true) or Deadline has passed (false).
template <typename TAttempt>
bool TryUntil(Clock::time_point Deadline, TAttempt&& Attempt)
{
    for (;;) {
        if (Attempt()) {
            return true;
        }
        const auto Now = Clock::now();
        if (Now >= Deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(POLL_INTERVAL, Deadline - Now));
    }
}

// Takes the flock on Fd (LOCK_EX or LOCK_SH) without waiting: whether it was had.
bool TryFlock(int Fd, const std::string& Path, int Operation = LOCK_EX)
{
    for (;;) {
        if (flock(Fd, Operation | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            throw LockError(Path, std::string("cannot lock it: ") + std::strerror(errno));
        }
    }
}

} // namespace

std::string BoardLockPath(const std::string& Host, uint16_t Port, const std::string& UID,
                          const std::string& Directory)
{
    const std::string Board = Base58Encode(TDevice::UIDFromText(UID));
    return Directory + "/plonder-" + HostKey(Host) + "-" + std::to_string(Port) + "-" + Board + ".lock";
}

std::string BoardRoleLockPath(const std::string& Host, uint16_t Port, const std::string& UID, const std::string& Role,
                              const std::string& Directory)
{
    std::string Path = BoardLockPath(Host, Port, UID, Directory);
    const std::string Suffix = ".lock";
    Path.insert(Path.size() - Suffix.size(), "." + Sanitised(Role));
    return Path;
}

TBoardLockHold::TBoardLockHold(const std::string& Path, std::chrono::milliseconds Wait, const std::string& Busy,
                               EBoardLockMode Mode)
{
    const bool Shared = Mode == EBoardLockMode::Shared;
    TFdGuard Directory(OpenDirectory(Path));
    const off_t Marker = MarkerOffset(Path);
    const auto Deadline = Clock::now() + Wait;
    // Opened before the turn, so that what is wrong with the lock file or its directory is told
    // of the lock file.
    auto File = std::make_unique<TFdGuard>(OpenLockFile(Path));
    // The turn is taken before the lock and let go once the lock is had (with this object's end
    // of the constructor), so that a holder that wants the lock again at once waits behind a
    // program that waited for it before.
    const std::string Turn = TurnPath(Path);
    const TFdGuard TurnFile(OpenLockFile(Turn));
    if (!TryUntil(Deadline, [&] { return TryFlock(TurnFile.Fd, Turn); })) {
        throw EBoardBusyException(BusyMessage(Busy, Path));
    }
    for (;;) {
        if (!TryUntil(Deadline, [&] { return TryFlock(File->Fd, Path, Shared ? LOCK_SH : LOCK_EX); })) {
            throw EBoardBusyException(BusyMessage(Busy, Path));
        }
        const bool Named = StillNamed(Path, File->Fd);
        if (Named && Shared) {
            // A reader leaves no mark: it only keeps out the holders of this file, and waits for
            // the holder of a file of the same name that was deleted since.
            if (!OtherMarker(Directory.Fd, Marker, Path)) {
                Fd = File->Release();
                return;
            }
        } else if (Named) {
            // Marked before it looks, so that of two holders of two files of one name the later
            // to look always sees the other.
            SetMarker(Directory.Fd, Marker, F_RDLCK, Path);
            if (!OtherMarker(Directory.Fd, Marker, Path)) {
                Fd = File->Release();
                DirectoryFd = Directory.Release();
                return;
            }
            SetMarker(Directory.Fd, Marker, F_UNLCK, Path);
        }
        // A file deleted or replaced while it was awaited, or a holder of a file of the same name
        // that was deleted since: try again on what the path names now.
        if (Clock::now() >= Deadline) {
            throw EBoardBusyException(Busy + " (a program holds the file that was " + Path +
                                      " before it was deleted or replaced)");
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
        File = std::make_unique<TFdGuard>(OpenLockFile(Path));
    }
}

TBoardLockHold::~TBoardLockHold()
{
    // The marker goes first: a program that locks the file next then never sees it.
    if (DirectoryFd >= 0) {
        close(DirectoryFd);
    }
    close(Fd);
}
