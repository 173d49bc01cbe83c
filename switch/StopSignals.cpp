/*
 * Turns asynchronous signals into ordinary reads on a watcher thread, which sleeps in poll on a
 * signalfd and an eventfd. Signal and InPress, both guarded by Mutex, decide between stopping at
 * once and letting the press finish; the destructor uses the eventfd to end the thread.
 */
#include "switch/StopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace {

sigset_t StopSet()
{
    sigset_t Set;
    sigemptyset(&Set);
    sigaddset(&Set, SIGINT);
    sigaddset(&Set, SIGTERM);
    sigaddset(&Set, SIGHUP);
    return Set;
}

} // namespace

TStopSignals::TStopSignals(std::function<void(int)> StopNow) : StopNow(std::move(StopNow))
{
    const sigset_t Set = StopSet();
    if (const int Error = pthread_sigmask(SIG_BLOCK, &Set, nullptr); Error != 0) {
        throw std::system_error(Error, std::generic_category(), "pthread_sigmask");
    }
    // The signals must be blocked before this: a signalfd does not hold back their default action,
    // which would end the process.
    SignalFd = signalfd(-1, &Set, SFD_CLOEXEC);
    WakeFd = eventfd(0, EFD_CLOEXEC);
    if (SignalFd < 0 || WakeFd < 0) {
        const int Error = errno;
        if (SignalFd >= 0) {
            close(SignalFd);
        }
        if (WakeFd >= 0) {
            close(WakeFd);
        }
        throw std::system_error(Error, std::generic_category(), "signalfd");
    }
    // Started last, since Watch uses both descriptors at once.
    Watcher = std::thread([this] { Watch(); });
}

TStopSignals::~TStopSignals()
{
    const uint64_t One = 1;
    while (write(WakeFd, &One, sizeof One) < 0 && errno == EINTR) {
    }
    // Joining before the closes keeps the watcher from polling a closed descriptor.
    Watcher.join();
    close(SignalFd);
    close(WakeFd);
}

void TStopSignals::Watch()
{
    pollfd Fds[2] = {{SignalFd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
    for (;;) {
        if (poll(Fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked before the signal, so destruction wins when both are ready.
        if ((Fds[1].revents & POLLIN) != 0) {
            return;
        }
        signalfd_siginfo Info{};
        if (read(SignalFd, &Info, sizeof Info) != static_cast<ssize_t>(sizeof Info)) {
            continue;
        }
        std::unique_lock Lock(Mutex);
        // Keeps the first signal: SIGINT followed by SIGTERM still reports SIGINT.
        if (Signal == 0) {
            Signal = static_cast<int>(Info.ssi_signo);
        }
        if (!InPress) {
            // Holding the lock keeps the run from starting a press while it ends.
            StopNow(Signal);
        }
    }
}

bool TStopSignals::BeginPress()
{
    const std::lock_guard Lock(Mutex);
    // Test and mark happen under one lock, so a signal is seen either before the press or during
    // it.
    InPress = Signal == 0;
    return InPress;
}

void TStopSignals::EndPress()
{
    const std::lock_guard Lock(Mutex);
    InPress = false;
}

int TStopSignals::Received()
{
    const std::lock_guard Lock(Mutex);
    return Signal;
}
