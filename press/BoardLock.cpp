#include "press/BoardLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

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

int OpenOrMake(const std::string& Path)
{
    for (;;) {
        const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (Fd >= 0 || errno != ENOENT) {
            return Fd;
        }
        const int Made = open(Path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (Made >= 0) {
            if (fchmod(Made, 0644) != 0) {
                const int Error = errno;
                close(Made);
                errno = Error;
                return -1;
            }
            return Made;
        }
        if (errno != EEXIST) {
            return -1;
        }
        // Another program made it in between: open that one.
    }
}

} // namespace

std::string BoardLockPath(const std::string& Host, uint16_t Port, const std::string& UID,
                          const std::string& Directory)
{
    return Directory + "/plonder-" + Sanitised(Host) + "-" + std::to_string(Port) + "-" + Sanitised(UID) + ".lock";
}

TBoardLockHold::TBoardLockHold(const std::string& Path, std::chrono::milliseconds Wait, const std::string& Busy)
    : Fd(OpenOrMake(Path))
{
    if (Fd < 0) {
        throw Exception("Cannot open the press lock " + Path + ": " + std::strerror(errno));
    }
    // flock has no time-out of its own; a lock that is busy is tried again every 10 ms.
    const auto Deadline = std::chrono::steady_clock::now() + Wait;
    while (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
        const int Error = errno;
        if (Error == EINTR) {
            continue;
        }
        if (Error != EWOULDBLOCK || std::chrono::steady_clock::now() >= Deadline) {
            close(Fd);
            if (Error == EWOULDBLOCK) {
                throw EBoardBusyException(Busy);
            }
            throw Exception("Cannot lock the press lock " + Path + ": " + std::strerror(Error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TBoardLockHold::~TBoardLockHold()
{
    close(Fd);
}
