#include "tests/support/TestNamespace.h"
#include "tests/support/UserNamespace.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/valgrind.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Three processes stand for one test program:
//   outer   the process ctest started. It waits, passes signals on, and ends as the test did:
//           with its exit code or by its signal.
//   init    PID 1 of the new namespace, killed by the kernel when the outer one dies (the
//           parent-death signal). Reaps what is orphaned and passes the test's status out.
//           When it ends, for whatever reason, the kernel kills every process left inside.
//   test    forked from init, not re-executed, so valgrind and the sanitizers keep following
//           it; it returns from here into main and runs the tests.
// All of this happens while static objects are constructed, before main and before any thread.

namespace {

// Filled in while static objects are constructed, so it must not wait for its own construction.
std::string& WhyNot()
{
    static std::string Text;
    return Text;
}

volatile sig_atomic_t PassTo = -1;

void PassOn(int Signal)
{
    if (PassTo > 0) {
        kill(static_cast<pid_t>(PassTo), Signal);
    }
}

// The signals a user or a runner sends to stop a test go on to the process that runs it.
void ForwardSignals(pid_t To)
{
    PassTo = To;
    struct sigaction Action{};
    Action.sa_handler = PassOn;
    Action.sa_flags = SA_RESTART;
    sigemptyset(&Action.sa_mask);
    for (const int Signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
        sigaction(Signal, &Action, nullptr);
    }
}

[[noreturn]] void EndAs(int Status)
{
    if (WIFSIGNALED(Status)) {
        const int Signal = WTERMSIG(Status);
        // The test has left its core dump already, if any.
        const rlimit NoCore{0, 0};
        setrlimit(RLIMIT_CORE, &NoCore);
        signal(Signal, SIG_DFL);
        sigset_t Only;
        sigemptyset(&Only);
        sigaddset(&Only, Signal);
        sigprocmask(SIG_UNBLOCK, &Only, nullptr);
        raise(Signal);
    }
    _exit(WIFEXITED(Status) ? WEXITSTATUS(Status) : 125);
}

// Without root, a user namespace of our own grants the right to make the others. The user keeps
// its own ids inside, so that no test sees itself run as someone else.
std::string Unshare()
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            return std::string("unshare(CLONE_NEWPID | CLONE_NEWNS) failed: ") + std::strerror(errno);
        }
        return "";
    }
    const uid_t Uid = getuid();
    const gid_t Gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) {
        return std::string("not root, and unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) failed: ") +
               std::strerror(errno);
    }
    return userns::MapUser(Uid, Gid, Uid, Gid);
}

// The entry of /tmp that holds Path ("/tmp/x" for "/tmp/x/build"), "/tmp" for /tmp itself, or ""
// when Path lies elsewhere.
std::string TmpEntryOf(const std::string& Path)
{
    if (Path == "/tmp" || Path == "/tmp/") {
        return "/tmp";
    }
    if (Path.rfind("/tmp/", 0) != 0) {
        return "";
    }
    return Path.substr(0, Path.find('/', 5));
}

// What the test needs of /tmp when its tree lies there (a clone in /tmp, say): the entries that
// hold its source, its build and its working directory. Opened before the private /tmp hides
// them, and mounted into it again afterwards.
struct TKeptEntry {
    std::string Path;
    int Fd = -1;
};

std::vector<TKeptEntry> OpenTreeEntriesInTmp(bool& WholeTmp)
{
    std::vector<std::string> Paths = {PLONDER_TEST_SOURCE_DIR, PLONDER_TEST_BINARY_DIR};
    char Buffer[4096];
    if (getcwd(Buffer, sizeof Buffer) != nullptr) {
        Paths.emplace_back(Buffer);
    }
    if (const ssize_t Length = readlink("/proc/self/exe", Buffer, sizeof Buffer - 1); Length > 0) {
        Paths.emplace_back(Buffer, static_cast<size_t>(Length));
    }
    std::vector<TKeptEntry> Kept;
    for (const std::string& Path : Paths) {
        const std::string Entry = TmpEntryOf(Path);
        WholeTmp = WholeTmp || Entry == "/tmp";
        if (Entry.empty() || Entry == "/tmp" ||
            std::any_of(Kept.begin(), Kept.end(), [&](const TKeptEntry& K) { return K.Path == Entry; })) {
            continue;
        }
        const int Fd = open(Entry.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (Fd >= 0) {
            Kept.push_back({Entry, Fd});
        }
    }
    return Kept;
}

// In init: the namespace's own /proc (so that a child's pid names it there) and /tmp, with the
// test's own tree in it if it lies in /tmp, with a private /tmp also the X server's folder of
// compiled keymaps, and /run/lock. Returns what could not be had; the namespace still holds the
// test's processes without them.
constexpr const char* XKM_FOLDER = "/var/lib/xkb";

std::string MountOwnFileSystems()
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    bool WholeTmp = false;
    const std::vector<TKeptEntry> Kept = OpenTreeEntriesInTmp(WholeTmp);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return std::string("cannot mount a /proc of its own: ") + std::strerror(errno);
    }
    std::string Missing;
    if (WholeTmp) {
        // A tree that is /tmp itself keeps the machine's /tmp.
    } else if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        Missing = std::string("cannot mount a /tmp of its own: ") + std::strerror(errno);
    } else {
        for (const TKeptEntry& Entry : Kept) {
            const std::string Source = "/proc/self/fd/" + std::to_string(Entry.Fd);
            if ((mkdir(Entry.Path.c_str(), 0755) != 0 && errno != EEXIST) ||
                mount(Source.c_str(), Entry.Path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                Missing = "cannot keep " + Entry.Path + " in the private /tmp: " + std::strerror(errno);
                break;
            }
        }
        // Xvfb writes its keymap there, if it may, as server-DISPLAY.xkm, reads it back and
        // deletes it; with a /tmp of its own every namespace's server is :0, and two at once
        // failed to start ("XKB: Failed to compile keymap"). One it may not write it uses /tmp.
        if (Missing.empty() && access(XKM_FOLDER, W_OK | X_OK) == 0 &&
            mount("tmpfs", XKM_FOLDER, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            Missing = std::string("cannot mount a ") + XKM_FOLDER + " of its own: " + std::strerror(errno);
        }
    }
    for (const TKeptEntry& Entry : Kept) {
        close(Entry.Fd);
    }
    // The programs' press locks live in /run/lock, named after the daemon's address: tests that
    // each run their own daemon at the same address in their own network namespace would
    // otherwise share one lock and hold up each other's presses.
    if (Missing.empty() && mount("tmpfs", "/run/lock", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        Missing = std::string("cannot mount a /run/lock of its own: ") + std::strerror(errno);
    }
    return Missing;
}

int WaitFor(pid_t Pid)
{
    int Status = 0;
    while (waitpid(Pid, &Status, 0) < 0) {
        if (errno != EINTR) {
            return 125 << 8;
        }
    }
    return Status;
}

// PID 1: runs the test in a child, reaps every orphan until the test ends, and reports its status.
// Returns only in that child.
void RunInit(int StatusOut)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The outer process may have died before the line above: then nobody reads the pipe.
    pollfd Reader{StatusOut, 0, 0};
    if (poll(&Reader, 1, 0) > 0 && (Reader.revents & POLLERR) != 0) {
        _exit(125);
    }
    const std::string Missing = MountOwnFileSystems();
    const pid_t Test = fork();
    if (Test < 0) {
        _exit(125);
    }
    if (Test == 0) {
        close(StatusOut);
        WhyNot() = Missing;
        return;
    }
    ForwardSignals(Test);
    int Status = 0;
    for (;;) {
        const pid_t Ended = wait(&Status);
        if (Ended == Test) {
            break;
        }
        if (Ended < 0 && errno != EINTR) {
            Status = 125 << 8;
            break;
        }
    }
    (void)!write(StatusOut, &Status, sizeof Status);
    _exit(0);
}

void EnterTestNamespace()
{
    if (const char* Off = std::getenv("PLONDER_TEST_NAMESPACE"); Off != nullptr && std::strcmp(Off, "off") == 0) {
        WhyNot() = "PLONDER_TEST_NAMESPACE=off";
        return;
    }
    if (RUNNING_ON_VALGRIND) {
        // Its memory check follows one process and its log is one file.
        WhyNot() = "runs under valgrind";
        return;
    }
    WhyNot() = Unshare();
    if (!WhyNot().empty()) {
        return;
    }
    int Pipe[2];
    if (pipe2(Pipe, O_CLOEXEC) != 0) {
        _exit(125);
    }
    const pid_t Init = fork();
    if (Init < 0) {
        // A namespace whose first process could not start takes no more; nothing to run in.
        _exit(125);
    }
    if (Init == 0) {
        close(Pipe[0]);
        RunInit(Pipe[1]);
        return; // the test, in the namespace
    }
    close(Pipe[1]);
    ForwardSignals(Init);
    int Status = WaitFor(Init);
    int Reported = 0;
    if (read(Pipe[0], &Reported, sizeof Reported) == sizeof Reported) {
        Status = Reported;
    }
    EndAs(Status);
}

[[gnu::constructor]] void Enter()
{
    EnterTestNamespace();
}

} // namespace

const std::string& TestNamespaceWhyNot()
{
    return WhyNot();
}
