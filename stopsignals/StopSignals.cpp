#include "stopsignals/StopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

} // namespace

TStopSignals::TStopSignals()
{
    const sigset_t Set = StopSet();
    if (const int Error = pthread_sigmask(SIG_BLOCK, &Set, nullptr); Error != 0) {
        throw std::system_error(Error, std::generic_category(), "cannot block the stop signals");
    }
    Fd = signalfd(-1, &Set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (Fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read the stop signals");
    }
}

TStopSignals::~TStopSignals()
{
    close(Fd);
}

std::optional<int> TStopSignals::Take()
{
    signalfd_siginfo Info{};
    if (read(Fd, &Info, sizeof Info) != static_cast<ssize_t>(sizeof Info)) {
        return std::nullopt;
    }
    return static_cast<int>(Info.ssi_signo);
}

int TStopSignals::Wait()
{
    for (;;) {
        if (const auto Signal = WaitFor(std::chrono::milliseconds(-1), -1)) {
            return *Signal;
        }
    }
}

std::optional<int> TStopSignals::WaitFor(std::chrono::milliseconds Limit, int Done)
{
    pollfd Watched[2] = {{Fd, POLLIN, 0}, {Done, POLLIN, 0}};
    const int Ready = poll(Watched, Done >= 0 ? 2 : 1, static_cast<int>(Limit.count()));
    if (Ready < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "cannot wait for the stop signals");
    }
    if (Ready <= 0 || (Watched[0].revents & POLLIN) == 0) {
        return std::nullopt;
    }
    return Take();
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
