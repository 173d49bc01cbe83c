#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <deviceaccess/connection/Exceptions.h>

// The rules shared by the files the press code keeps in a directory that every user may write to
// (the press lock, its turn and the board's record): no file another user puts in their place may
// hold a program up or lead it elsewhere. For press/ alone.

// A file at a path that cannot be used; the message says why, without the path.
class EGuardedFileException : public deviceaccess::Exception {
public:
    using deviceaccess::Exception::Exception;
};

// Opens the regular file at Path without blocking and without following a symbolic link, with
// Access (O_RDONLY or O_RDWR). A missing file is made with Mode whatever the umask when Make is
// set, and returns -1 otherwise. It is opened without O_CREAT first: in a sticky directory that
// others may write to, the kernel refuses O_CREAT on an existing file of another user when
// fs.protected_regular is set. Raises EGuardedFileException saying what is wrong (a FIFO, a link,
// a file of another user that this one may not open, a name too long, a directory it cannot make
// the file in).
// Kind names the file in those messages: "a press lock" gives "it is a symbolic link, which a
// press lock never follows"; Needs is what every user must be able to do with it ("read it").
struct TGuardedKind {
    const char* Noun;
    const char* Needs;
};
int OpenGuardedFile(const std::string& Path, int Access, mode_t Mode, bool Make, const TGuardedKind& Kind);

// "it is a FIFO, not a regular file", "it is a symbolic link, which <Noun> never follows", ...:
// what is wrong with a path that is not a regular file.
std::string NotRegularText(mode_t Mode, const TGuardedKind& Kind);

std::string DirectoryOf(const std::string& Path);

// 64-bit FNV-1a: the same in every build and every process, as a file's name must be.
uint64_t GuardedHash(const std::string& Text);

// Closes a descriptor when the object goes, unless it was let go.
struct TFdGuard {
    explicit TFdGuard(int Fd_) : Fd(Fd_) {}
    TFdGuard(const TFdGuard&) = delete;
    TFdGuard& operator=(const TFdGuard&) = delete;
    ~TFdGuard();
    int Release() { return std::exchange(Fd, -1); }
    int Fd;
};
