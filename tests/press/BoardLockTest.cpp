// Catches a press lock that another local user can turn against the programs: a file in its place
// that holds them up for ever (a FIFO) or leads them elsewhere (a symbolic link), a lock file
// deleted or replaced under a holder so that two programs press at once, a lock error told as
// something else; two locks for one board under two spellings; a name that outgrows the file
// system's limit; a waiter starved by a holder that presses again at once; a busy message that
// does not say who holds the lock; and a wait shorter than a press can hold the lock.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <deviceaccess/devices/Device.h>

#include "press/BoardLock.h"
#include "tests/support/ForkedBody.h"
#include "tests/support/MessageOf.h"
#include "tests/support/Needs.h"
#include "tests/support/ScratchDirectory.h"

using deviceaccess::Exception;
using deviceaccess::TDevice;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Users that are not root and own nothing here: the lock's other users.
constexpr uid_t OTHER_USER = 65534;
constexpr uid_t MAKER_USER = 65532;

// A directory of the test's own in the build tree, which every user may pass through.
struct TLockScratch : TScratchDirectory {
    TLockScratch() : TScratchDirectory("board-lock", BOARD_LOCK_TEST_DIR) { chmod(Path.c_str(), 0755); }

    // A directory in it like /run/lock: every user may make files there, and remove only their own.
    std::string Sticky(const std::string& Name) const
    {
        const std::string Directory = Path + "/" + Name;
        mkdir(Directory.c_str(), 0755);
        chmod(Directory.c_str(), 01777);
        return Directory;
    }
};

// What an attempt to take the lock at Path within Wait came to.
std::string Attempt(const std::string& Path, std::chrono::milliseconds Wait)
{
    try {
        const TBoardLockHold Hold(Path, Wait, "busy");
        return "held";
    } catch (const EBoardBusyException& Error) {
        return std::string("busy: ") + Error.what();
    } catch (const EBoardLockException& Error) {
        return std::string("lock error: ") + Error.what();
    } catch (const std::exception& Error) {
        return std::string("other error: ") + Error.what();
    }
}

using forked::BecomeUser;
using forked::InChild;
using forked::TChild;

// In a child: Directory on a read-only file system of its own, or why not.
std::string MakeReadOnly(const std::string& Directory)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", Directory.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        return std::string("needs: a mount namespace of its own (") + std::strerror(errno) + ")";
    }
    return "";
}

std::string MakeFile(const std::string& Path, mode_t Mode, uid_t Owner)
{
    const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
    if (Fd < 0 || fchmod(Fd, Mode) != 0 || (Owner != geteuid() && fchown(Fd, Owner, Owner) != 0)) {
        const std::string Why = std::strerror(errno);
        if (Fd >= 0) {
            close(Fd);
        }
        return "needs: a file of another user (" + Why + ")";
    }
    close(Fd);
    return "";
}

// Every thing another user can leave where a lock belongs: each fails at once with the lock's own
// error naming the file, or, when it is a lock file another user could make, is taken. A lock
// that blocked in open (the FIFO) or waited for its time-out would show as "<hung>".
TEST(BoardLock, WhatOthersLeaveInItsPlaceFailsAtOnceNamingTheLock)
{
    const TLockScratch Scratch;
    struct TCase {
        std::string Name;
        // Run in the test before the attempt: "" or "needs: ..." .
        std::function<std::string(const std::string& Directory, const std::string& Path)> Prepare;
        // Run in the child before the attempt: "" or "needs: ...".
        std::function<std::string(const std::string& Directory)> InChildFirst;
        // The outcome, with <path> and <dir> standing for the lock's.
        std::string Expected;
    };
    const auto Nothing = [](const std::string&, const std::string&) { return std::string(); };
    const auto AsUs = [](const std::string&) { return std::string(); };
    const auto AsOther = [](const std::string&) { return BecomeUser(OTHER_USER); };
    const std::string Cannot = "lock error: Cannot use the press lock <path>: ";
    const std::vector<TCase> Cases = {
        {"a FIFO",
         [](const std::string&, const std::string& Path) {
             return mkfifo(Path.c_str(), 0666) == 0 ? "" : std::string("needs: mkfifo");
         },
         AsUs, Cannot + "it is a FIFO, not a regular file"},
        {"a symbolic link to a file",
         [](const std::string& Directory, const std::string& Path) {
             const std::string Target = Directory + "/target";
             return MakeFile(Target, 0644, geteuid()) + (symlink(Target.c_str(), Path.c_str()) == 0 ? "" : "needs: symlink");
         },
         AsUs, Cannot + "it is a symbolic link, which a press lock never follows"},
        {"a symbolic link to nothing",
         [](const std::string& Directory, const std::string& Path) {
             return symlink((Directory + "/nowhere").c_str(), Path.c_str()) == 0 ? "" : std::string("needs: symlink");
         },
         AsUs, Cannot + "it is a symbolic link, which a press lock never follows"},
        {"a directory",
         [](const std::string&, const std::string& Path) {
             return mkdir(Path.c_str(), 0755) == 0 ? "" : std::string("needs: mkdir");
         },
         AsUs, Cannot + "it is a directory, not a regular file"},
        {"a file of another user with mode 0600",
         [](const std::string&, const std::string& Path) { return MakeFile(Path, 0600, MAKER_USER); }, AsOther,
         Cannot + "Permission denied: it belongs to user 65532 and has mode 0600, but every user of the board must "
                  "be able to read it"},
        {"a file of another user with mode 0444 (taken)",
         [](const std::string&, const std::string& Path) { return MakeFile(Path, 0444, MAKER_USER); }, AsOther,
         "held"},
        {"a directory the user may not write to",
         [](const std::string& Directory, const std::string&) {
             return chmod(Directory.c_str(), 0755) == 0 ? "" : std::string("needs: chmod");
         },
         AsOther, Cannot + "cannot make it in <dir>: Permission denied"},
        {"a directory on a read-only file system", Nothing, MakeReadOnly,
         Cannot + "cannot make it in <dir>: Read-only file system"},
    };
    std::vector<std::string> Missing;
    for (size_t Index = 0; Index < Cases.size(); ++Index) {
        const TCase& Case = Cases[Index];
        const std::string Directory = Scratch.Sticky("case" + std::to_string(Index));
        const std::string Path = BoardLockPath("127.0.0.1", 4223, "b6E", Directory);
        std::string Outcome = Case.Prepare(Directory, Path);
        if (Outcome.empty()) {
            const auto Start = Clock::now();
            Outcome = InChild([&] {
                const std::string WhyNot = Case.InChildFirst(Directory);
                return WhyNot.empty() ? Attempt(Path, 20s) : WhyNot;
            });
            EXPECT_LT(Clock::now() - Start, 10s) << Case.Name;
        }
        if (Outcome.rfind("needs: ", 0) == 0) {
            Missing.push_back(Case.Name + ": " + Outcome);
            continue;
        }
        std::string Expected = Case.Expected;
        for (const auto& [Name, Value] : {std::pair<std::string, std::string>{"<path>", Path}, {"<dir>", Directory}}) {
            if (const size_t At = Expected.find(Name); At != std::string::npos) {
                Expected.replace(At, Name.size(), Value);
            }
        }
        EXPECT_EQ(Outcome, Expected) << Case.Name;
    }

    // A directory that is not there, and a name beyond the file system's limit.
    const std::string None = Scratch.Path + "/none";
    const std::string InNone = BoardLockPath("127.0.0.1", 4223, "b6E", None);
    EXPECT_EQ(Attempt(InNone, 20s), "lock error: Cannot use the press lock " + InNone + ": its directory " + None +
                                        " does not exist");
    const std::string TooLong = Scratch.Sticky("long") + "/" + std::string(300, 'x') + ".lock";
    EXPECT_EQ(Attempt(TooLong, 20s), "lock error: Cannot use the press lock " + TooLong + ": its name is too long");

    std::string WhyNot;
    for (const std::string& Case : Missing) {
        WhyNot += (WhyNot.empty() ? "" : "; ") + Case;
    }
    PLONDER_NEEDS("root: other users and a mount namespace", WhyNot);
}

// A file its maker deleted, or replaced by another, while a program held it: a second program
// still waits for the first, and takes the lock once it is free. A program that was waiting on the
// old file when it went locks the file the path names now, so that the next one waits for it.
TEST(BoardLock, AFileDeletedOrReplacedUnderItsHolderStillKeepsTwoHoldersApart)
{
    const TLockScratch Scratch;
    for (const bool Replaced : {false, true}) {
        const std::string Path = BoardLockPath("127.0.0.1", 4223, "b6E", Scratch.Sticky(Replaced ? "replaced" : "deleted"));
        const std::string Row = Replaced ? "replaced" : "deleted";
        {
            const TBoardLockHold Hold(Path, 1s, "busy");
            ASSERT_EQ(unlink(Path.c_str()), 0);
            if (Replaced) {
                ASSERT_EQ(MakeFile(Path, 0644, geteuid()), "");
            }
            EXPECT_THAT(InChild([&] { return Attempt(Path, 500ms); }), StartsWith("busy: busy")) << Row;
        }
        EXPECT_EQ(InChild([&] { return Attempt(Path, 2s); }), "held") << Row;
    }

    // Waiting on the file before it was deleted: once it has the lock, it holds what the path names.
    const std::string Path = BoardLockPath("127.0.0.1", 4223, "b6E", Scratch.Sticky("waiting"));
    int Go[2];
    int Ready[2];
    ASSERT_EQ(pipe2(Go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(Ready, O_CLOEXEC), 0);
    // Started before the test takes the lock, so that it shares none of the test's descriptors.
    TChild Waiter([&] {
        char Byte = 0;
        if (read(Go[0], &Byte, 1) != 1) {
            return std::string("no go");
        }
        try {
            const TBoardLockHold Mine(Path, 10s, "busy");
            (void)!write(Ready[1], "h", 1);
            // Held until the test has looked.
            std::this_thread::sleep_for(2s);
            return std::string("held");
        } catch (const std::exception& Error) {
            (void)!write(Ready[1], "e", 1);
            return std::string(Error.what());
        }
    });
    close(Go[0]);
    auto Hold = std::make_unique<TBoardLockHold>(Path, 1s, "busy");
    ASSERT_EQ(write(Go[1], "g", 1), 1);
    close(Go[1]);
    close(Ready[1]);
    // The waiter has the file open by now, or opens the new one: either way it must wait.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(unlink(Path.c_str()), 0);
    Hold.reset();
    pollfd Reader{Ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&Reader, 1, 10000), 1);
    char Got = 0;
    ASSERT_EQ(read(Ready[0], &Got, 1), 1);
    close(Ready[0]);
    EXPECT_EQ(Got, 'h');
    const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(Fd, 0) << "the waiter made no new file";
    if (Fd >= 0) {
        EXPECT_EQ(flock(Fd, LOCK_EX | LOCK_NB), -1) << "the waiter holds a file the path no longer names";
        close(Fd);
    }
    EXPECT_THAT(Attempt(Path, 100ms), StartsWith("busy: busy"));
    EXPECT_EQ(Waiter.Result(), "held");
}

// Every spelling of one board names one lock: the UID as the packets carry it, the daemon's host
// as the connection reaches it. Other boards and daemons have locks of their own, and every name
// stays one file in its directory.
TEST(BoardLock, EverySpellingOfOneBoardNamesOneLock)
{
    const TLockScratch Scratch;
    const std::string Directory = Scratch.Sticky("names");
    const std::string Board = BoardLockPath("127.0.0.1", 4223, "b6E", Directory);
    EXPECT_EQ(Board, Directory + "/plonder-127.0.0.1-4223-b6E.lock");

    // "8dZT2K7" is more than 32 bits: the packets carry the UID it folds to.
    ASSERT_EQ(TDevice::UIDFromText("8dZT2K7"), TDevice::UIDFromText("b6E"));
    for (const std::string UID : {"1b6E", "111b6E", "8dZT2K7"}) {
        EXPECT_EQ(BoardLockPath("127.0.0.1", 4223, UID, Directory), Board) << UID;
    }
    for (const std::string Host : {"localhost", "LOCALHOST", "localhost.", "LocalHost"}) {
        EXPECT_EQ(BoardLockPath(Host, 4223, "b6E", Directory), Board) << Host;
    }
    EXPECT_NE(BoardLockPath("127.0.0.1", 4224, "b6E", Directory), Board);
    EXPECT_NE(BoardLockPath("127.0.0.1", 4223, "b6F", Directory), Board);
    EXPECT_NE(BoardLockPath("127.0.0.2", 4223, "b6E", Directory), Board);

    // A UID no device could take is refused as a device refuses it.
    for (const std::string& UID : std::vector<std::string>{"b6l", "", "1", std::string(300, 'z')}) {
        EXPECT_EQ(MessageOf<Exception>([&] { BoardLockPath("127.0.0.1", 4223, UID, Directory); }),
                  MessageOf<Exception>([&] { TDevice::UIDFromText(UID); }))
            << UID;
    }

    // A host that does not resolve names its lock folded to one spelling, and never leaves the
    // directory.
    EXPECT_EQ(BoardLockPath("No-Such-Host.invalid.", 4223, "b6E", Directory),
              BoardLockPath("no-such-host.invalid", 4223, "b6E", Directory));
    EXPECT_EQ(BoardLockPath("no-such-host.invalid", 4223, "b6E", Directory),
              Directory + "/plonder-no-such-host.invalid-4223-b6E.lock");
    EXPECT_EQ(BoardLockPath("../x y/", 1, "b6E", Directory), Directory + "/plonder-.._x_y_-1-b6E.lock");

    // The longest host name there is: cut with a hash of the whole, which tells it from another.
    std::string Long;
    for (const int Length : {63, 63, 63, 61}) {
        Long += (Long.empty() ? "" : ".") + std::string(static_cast<size_t>(Length), 'h');
    }
    ASSERT_EQ(Long.size(), 253u);
    const std::string LongLock = BoardLockPath(Long, 65535, "b6E", Directory);
    std::string Upper = Long;
    for (char& Character : Upper) {
        Character = 'H';
    }
    Upper[63] = '.';
    Upper[127] = '.';
    Upper[191] = '.';
    EXPECT_EQ(BoardLockPath(Upper, 65535, "b6E", Directory), LongLock);
    EXPECT_NE(BoardLockPath(Long.substr(0, 252) + "g", 65535, "b6E", Directory), LongLock);
    EXPECT_LE(LongLock.size() - Directory.size() - 1, 128u) << LongLock;
    EXPECT_EQ(Attempt(LongLock, 20s), "held");

    // One board is one lock whichever spelling each program was given.
    {
        const TBoardLockHold Hold(BoardLockPath("LOCALHOST", 4223, "1b6E", Directory), 1s, "busy");
        EXPECT_THAT(InChild([&] { return Attempt(BoardLockPath("127.0.0.1", 4223, "8dZT2K7", Directory), 200ms); }),
                    StartsWith("busy: busy"));
    }
}

// A holder that presses again at once, in a loop, does not starve a program that wants the lock:
// it gets it every time, each within about one of the holder's presses.
TEST(BoardLock, AWaiterIsNotStarvedByAHolderThatTakesItAgainAtOnce)
{
    const TLockScratch Scratch;
    const std::string Path = BoardLockPath("127.0.0.1", 4223, "b6E", Scratch.Sticky("fair"));
    std::atomic<bool> Stop{false};
    std::atomic<int> Presses{0};
    std::thread Holder([&] {
        while (!Stop.load()) {
            try {
                const TBoardLockHold Hold(Path, 10s, "busy");
                ++Presses;
                std::this_thread::sleep_for(50ms);
            } catch (const std::exception&) {
            }
        }
    });
    while (Presses.load() == 0) {
        std::this_thread::sleep_for(1ms);
    }
    std::vector<std::string> Outcomes;
    std::vector<std::chrono::milliseconds> Waits;
    for (int Round = 0; Round < 5; ++Round) {
        const auto Start = Clock::now();
        Outcomes.push_back(Attempt(Path, 3s));
        Waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start));
        std::this_thread::sleep_for(20ms);
    }
    Stop.store(true);
    Holder.join();
    for (size_t Round = 0; Round < Outcomes.size(); ++Round) {
        EXPECT_EQ(Outcomes[Round], "held") << "round " << Round;
        EXPECT_LT(Waits[Round], 1500ms) << "round " << Round;
    }
    EXPECT_GT(Presses.load(), 5) << "the holder was starved instead";
}

// A program that gives up says who holds the lock: its name and PID, and the lock file.
TEST(BoardLock, ABusyLockNamesItsHolder)
{
    const TLockScratch Scratch;
    const std::string Path = BoardLockPath("127.0.0.1", 4223, "b6E", Scratch.Sticky("holder"));
    int Ready[2];
    int Release[2];
    ASSERT_EQ(pipe2(Ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(Release, O_CLOEXEC), 0);
    const pid_t Holder = fork();
    if (Holder == 0) {
        prctl(PR_SET_NAME, "lock-holder");
        close(Release[1]);
        try {
            const TBoardLockHold Hold(Path, 5s, "busy");
            (void)!write(Ready[1], "h", 1);
            pollfd Reader{Release[0], POLLIN, 0};
            poll(&Reader, 1, 30000);
        } catch (...) {
        }
        _exit(0);
    }
    close(Ready[1]);
    close(Release[0]);
    pollfd Reader{Ready[0], POLLIN, 0};
    const bool Held = poll(&Reader, 1, 10000) == 1;
    const std::string Outcome = Held ? Attempt(Path, 100ms) : "<the holder did not take the lock>";
    close(Release[1]);
    close(Ready[0]);
    waitpid(Holder, nullptr, 0);
    EXPECT_EQ(Outcome, "busy: busy (lock-holder, PID " + std::to_string(Holder) + ", holds " + Path + ")");
}

// The wait outlasts what a press can hold the lock for: one request time-out against a board that
// does not answer, and the 300 ms of the press; for any time-out the library takes.
TEST(BoardLock, TheWaitOutlastsOnePressAgainstAMuteBoard)
{
    const struct {
        uint32_t TimeoutMs;
        int64_t AtLeastMs;
    } Cases[] = {{0, 300}, {2500, 2800}, {10000, 10300}, {2147483648u, 2147483948}, {4294967295u, 4294967595}};
    for (const auto& Case : Cases) {
        const int64_t Wait = BoardLockWait(Case.TimeoutMs).count();
        EXPECT_GE(Wait, Case.AtLeastMs) << Case.TimeoutMs;
        EXPECT_LE(Wait, Case.AtLeastMs + 5000) << Case.TimeoutMs;
    }
}

} // namespace
