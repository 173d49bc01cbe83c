/*
 * Opens files in a shared directory under strict rules and words the reasons when that fails.
 * OpenGuardedFile tries an existing file first, makes one only if asked, and checks the kind of
 * what it got on the open descriptor. OpenError and MakeError turn an errno into a message without
 * the file's own path, which callers add. The caller owns the returned descriptor and can leave
 * closing it to TFdGuard.
 */
#include "press/GuardedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string KindOf(mode_t Mode)
{
    if (S_ISFIFO(Mode)) {
        return "a FIFO";
    }
    if (S_ISDIR(Mode)) {
        return "a directory";
    }
    if (S_ISSOCK(Mode)) {
        return "a socket";
    }
    if (S_ISCHR(Mode)) {
        return "a character device";
    }
    if (S_ISBLK(Mode)) {
        return "a block device";
    }
    if (S_ISLNK(Mode)) {
        return "a symbolic link";
    }
    return "not a regular file";
}

std::string ModeText(mode_t Mode)
{
    // Four octal digits with the set-ID and sticky bits included: a regular file's st_mode of
    // 0100644 gives "0644".
    char Text[8] = {};
    std::snprintf(Text, sizeof Text, "%04o", static_cast<unsigned>(Mode & 07777));
    return Text;
}

// Error is the errno of an open of an existing entry at Path.
EGuardedFileException OpenError(const std::string& Path, int Error, const TGuardedKind& Kind)
{
    struct stat Info{};
    // lstat looks at the link itself, not its target, so a link refused by O_NOFOLLOW is named as
    // one. The entry may have changed since the open failed; what is seen here only shapes the
    // message.
    const bool Seen = lstat(Path.c_str(), &Info) == 0;
    if (Seen && !S_ISREG(Info.st_mode)) {
        return EGuardedFileException(NotRegularText(Info.st_mode, Kind));
    }
    if (Error == EACCES && Seen) {
        return EGuardedFileException(std::string(std::strerror(Error)) + ": it belongs to user " +
                                     std::to_string(Info.st_uid) + " and has mode " + ModeText(Info.st_mode) +
                                     ", but every user of the board must be able to " + Kind.Needs);
    }
    if (Error == ENAMETOOLONG) {
        return EGuardedFileException("its name is too long");
    }
    return EGuardedFileException(std::strerror(Error));
}

EGuardedFileException MakeError(const std::string& Path, int Error)
{
    if (Error == ENAMETOOLONG) {
        return EGuardedFileException("its name is too long");
    }
    return EGuardedFileException("cannot make it in " + DirectoryOf(Path) + ": " + std::strerror(Error));
}

} // namespace

TFdGuard::~TFdGuard()
{
    // A negative Fd means nothing to close: no file was opened, or Release gave it away.
    if (Fd >= 0) {
        close(Fd);
    }
}

std::string NotRegularText(mode_t Mode, const TGuardedKind& Kind)
{
    if (S_ISLNK(Mode)) {
        return std::string("it is a symbolic link, which ") + Kind.Noun + " never follows";
    }
    return "it is " + KindOf(Mode) + ", not a regular file";
}

// "/run/lock/x" gives "/run/lock", "/x" gives "/" and a bare "x" gives ".".
std::string DirectoryOf(const std::string& Path)
{
    const size_t Slash = Path.rfind('/');
    if (Slash == std::string::npos) {
        return ".";
    }
    return Slash == 0 ? "/" : Path.substr(0, Slash);
}

uint64_t GuardedHash(const std::string& Text)
{
    uint64_t Hash = 0xcbf29ce484222325ULL;
    for (const char Character : Text) {
        // The cast keeps bytes from 0x80 up the same whether char is signed or not. Any change to
        // this function makes the check lines of existing records fail.
        Hash ^= static_cast<unsigned char>(Character);
        Hash *= 0x100000001b3ULL;
    }
    return Hash;
}

int OpenGuardedFile(const std::string& Path, int Access, mode_t Mode, bool Make, const TGuardedKind& Kind)
{
    // Each turn follows another program's delete or make in between; a few are plenty.
    for (int Attempt = 0; Attempt < 100; ++Attempt) {
        // O_NONBLOCK keeps a FIFO without a writer from blocking a read-only open; the kind is
        // checked below.
        int Fd = open(Path.c_str(), Access | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (Fd < 0) {
            const int Error = errno;
            if (Error != ENOENT) {
                throw OpenError(Path, Error, Kind);
            }
            if (!Make) {
                return -1;
            }
            Fd = open(Path.c_str(), Access | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, Mode);
            if (Fd < 0) {
                // Another program made the file between the two opens, so the next turn opens that
                // one.
                if (errno == EEXIST) {
                    continue;
                }
                throw MakeError(Path, errno);
            }
            // The umask has already cut Mode, for example 0666 to 0644 under 022; this restores
            // it. Only a file made here is changed, not one that was found.
            if (fchmod(Fd, Mode) != 0) {
                // Saved first, since close may overwrite errno.
                const int Failed = errno;
                close(Fd);
                throw EGuardedFileException("cannot give it mode " + ModeText(Mode) + ": " + std::strerror(Failed));
            }
        }
        struct stat Info{};
        if (fstat(Fd, &Info) != 0) {
            const int Error = errno;
            close(Fd);
            throw EGuardedFileException(std::strerror(Error));
        }
        // Tested on the descriptor rather than the path, so the answer is about the very file that
        // is returned, even if the path is replaced meanwhile.
        if (!S_ISREG(Info.st_mode)) {
            close(Fd);
            throw EGuardedFileException(NotRegularText(Info.st_mode, Kind));
        }
        return Fd;
    }
    throw EGuardedFileException("it is deleted and made again faster than it can be opened");
}
