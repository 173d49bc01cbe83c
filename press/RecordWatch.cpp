#include "press/RecordWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "press/BoardLock.h"

namespace {

// How long a read after a change waits for the press lock. A press that holds it longer began
// after the change and writes the record at its end, which is a change again: the read is left to
// that one (inotify queues it meanwhile), so that a stop waits for no press.
constexpr std::chrono::milliseconds READ_WAIT{100};
// The first read waits for a press in progress, whose record the first connection publishes: as
// long as one press can hold the lock against a board that does not answer (its default time-out).
constexpr std::chrono::milliseconds FIRST_READ_WAIT = BoardLockWait(2500);

// What of the directory's changes can concern the record: a write ending, a file made, moved in or
// out, deleted, or its mode changed.
constexpr uint32_t WATCHED = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;

std::string BaseName(const std::string& Path)
{
    const size_t Slash = Path.rfind('/');
    return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

std::string DirectoryName(const std::string& Path)
{
    const size_t Slash = Path.rfind('/');
    return Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
}

} // namespace

TRecordWatch::TRecordWatch(const TBoardAddress& Address_, THandler Changed_)
    : Address(Address_), Changed(std::move(Changed_))
{
}

TRecordWatch::~TRecordWatch()
{
    Stop();
}

TBoardRecord TRecordWatch::Read(std::chrono::milliseconds Wait)
{
    const std::string RecordPath = BoardRecordPath(LockPath);
    try {
        const TBoardRecordRead Got = ReadBoardRecord(LockPath, Wait);
        BoardRecordGood(RecordPath);
        return Got.Record;
    } catch (const EBoardBusyException&) {
        // A press in progress: its record comes with its end.
        return Last;
    } catch (const std::exception& Error) {
        TellBoardRecordProblem(RecordPath, std::string(Error.what()) + "; every socket counts as unknown");
        return TBoardRecord{};
    }
}

TBoardRecord TRecordWatch::Start()
{
    try {
        LockPath = BoardLockPath(Address.Host, Address.Port, Address.UID);
    } catch (const std::exception& Error) {
        TellBoardRecordProblem("", std::string("cannot name the board's record: ") + Error.what());
        return {};
    }
    RecordName = BaseName(BoardRecordPath(LockPath));
    // Watched before the first read, so that no change between them goes unseen.
    Inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    StopEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (Inotify < 0 || StopEvent < 0 ||
        inotify_add_watch(Inotify, DirectoryName(LockPath).c_str(), WATCHED | IN_ONLYDIR) < 0) {
        TellBoardRecordProblem(BoardRecordPath(LockPath),
                               "cannot watch " + DirectoryName(LockPath) + " (" + std::strerror(errno) +
                                   "): the presses of other programs are seen only at the next start");
        if (Inotify >= 0) {
            close(Inotify);
            Inotify = -1;
        }
        Last = Read(FIRST_READ_WAIT);
        return Last;
    }
    // Returned as a copy made before the thread starts: the thread's Last is its own from then on.
    const TBoardRecord First = Read(FIRST_READ_WAIT);
    Last = First;
    Thread = std::thread([this] { Run(); });
    return First;
}

void TRecordWatch::Stop()
{
    Stopping = true;
    if (StopEvent >= 0) {
        const uint64_t One = 1;
        (void)!write(StopEvent, &One, sizeof One);
    }
    if (Thread.joinable()) {
        Thread.join();
    }
    if (Inotify >= 0) {
        close(Inotify);
        Inotify = -1;
    }
    if (StopEvent >= 0) {
        close(StopEvent);
        StopEvent = -1;
    }
}

void TRecordWatch::Run()
{
    alignas(inotify_event) char Buffer[4096];
    while (!Stopping) {
        pollfd Waits[2] = {{Inotify, POLLIN, 0}, {StopEvent, POLLIN, 0}};
        if (poll(Waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            TellBoardRecordProblem(BoardRecordPath(LockPath), std::string("cannot watch the record: ") +
                                                                  std::strerror(errno));
            return;
        }
        if ((Waits[1].revents & POLLIN) != 0) {
            return;
        }
        bool Concerned = false;
        for (;;) {
            const ssize_t Got = read(Inotify, Buffer, sizeof Buffer);
            if (Got <= 0) {
                break;
            }
            for (ssize_t At = 0; At < Got;) {
                const auto* Event = reinterpret_cast<const inotify_event*>(Buffer + At);
                // An overflow may have dropped the record's own event.
                if ((Event->mask & IN_Q_OVERFLOW) != 0 || (Event->len > 0 && RecordName == Event->name)) {
                    Concerned = true;
                }
                At += static_cast<ssize_t>(sizeof(inotify_event) + Event->len);
            }
        }
        if (!Concerned) {
            continue;
        }
        const TBoardRecord Now = Read(READ_WAIT);
        if (!Stopping && !(Now == Last)) {
            Last = Now;
            Changed(Now);
        }
    }
}
