/*
 * Turns the stop signals into something a thread can poll, alone or beside an eventfd that another
 * thread raises. The constructor blocks the signals and opens a signalfd for the same set; WaitFor
 * polls it and takes one signal per call, and Wait repeats that without a limit. TDoneEvent
 * supplies the second descriptor, which WaitFor watches but does not read.
 */
#include "mqtt/StopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

sigset_t StopSet()
{
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, SIGHUP);
    sigaddset(&Set, SIGINT);
    sigaddset(&Set, SIGTERM);
    return Set;
}

std::runtime_error SystemError(const std::string& What)
{
    return std::runtime_error(What + ": " + std::strerror(errno));
}

} // namespace

TStopSignals::TStopSignals()
{
    const sigset_t Set = StopSet();
    if (const int Error = pthread_sigmask(SIG_BLOCK, &Set, nullptr); Error != 0) {
        // pthread_sigmask returns its error and leaves errno alone, while SystemError reads errno.
        errno = Error;
        throw SystemError("cannot block the stop signals");
    }
    Fd = signalfd(-1, &Set, SFD_CLOEXEC);
    if (Fd < 0) {
        throw SystemError("cannot read the stop signals");
    }
}

TStopSignals::~TStopSignals()
{
    close(Fd);
}

int TStopSignals::Wait()
{
    for (;;) {
        // A limit of -1 makes poll wait without end; an interrupted poll comes back as nothing,
        // hence the loop.
        if (const auto Signal = WaitFor(std::chrono::milliseconds(-1), -1)) {
            return *Signal;
        }
    }
}

std::optional<int> TStopSignals::WaitFor(std::chrono::milliseconds Limit, int Done)
{
    pollfd Watched[2] = {{Fd, POLLIN, 0}, {Done, POLLIN, 0}};
    // A negative Done leaves the second entry out. Limit must fit an int in milliseconds: one hour
    // is 3,600,000.
    const int Ready = poll(Watched, Done >= 0 ? 2 : 1, static_cast<int>(Limit.count()));
    if (Ready < 0 && errno != EINTR) {
        throw SystemError("cannot wait for the stop signals");
    }
    // Timeout, EINTR and Done alone all give nothing, so the caller has to check its own flag.
    // When a signal and Done are ready together, the signal is returned.
    if (Ready <= 0 || (Watched[0].revents & POLLIN) == 0) {
        return std::nullopt;
    }
    signalfd_siginfo Info{};
    if (read(Fd, &Info, sizeof Info) != static_cast<ssize_t>(sizeof Info)) {
        return std::nullopt;
    }
    return static_cast<int>(Info.ssi_signo);
}

const char* TStopSignals::Name(int Signal)
{
    switch (Signal) {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    default:
        return "SIGTERM";
    }
}

TDoneEvent::TDoneEvent() : Fd(eventfd(0, EFD_CLOEXEC))
{
    if (Fd < 0) {
        throw SystemError("cannot make an event");
    }
}

TDoneEvent::~TDoneEvent()
{
    close(Fd);
}

void TDoneEvent::Raise()
{
    const uint64_t One = 1;
    // An eventfd's counter cannot overflow from one write.
    [[maybe_unused]] const ssize_t Written = write(Fd, &One, sizeof One);
}
