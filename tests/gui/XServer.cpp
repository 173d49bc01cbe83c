/*
 * Starts an Xvfb process and learns through a pipe which display it took, then ends and reaps that
 * process when the object is destroyed. The constructor blocks until the number has arrived, so a
 * finished object names a display that already accepts clients. If the number doesn't come, the
 * constructor cleans up the child itself and throws.
 */
#include "tests/gui/XServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Xvfb writes the display number to this descriptor once it accepts clients.
std::string ReadDisplayNumber(int Fd)
{
    std::string Text;
    // One deadline covers the whole wait: each pass polls only for the time left, so output
    // arriving in pieces can't stretch it. Pieces "9" and "9\n" give "99".
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Text.find('\n') == std::string::npos) {
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
        pollfd Poll{Fd, POLLIN, 0};
        if (Left.count() <= 0 || poll(&Poll, 1, static_cast<int>(Left.count())) <= 0)
            throw std::runtime_error("Xvfb did not report its display");
        char Buffer[32];
        const ssize_t Count = read(Fd, Buffer, sizeof Buffer);
        if (Count <= 0)
            throw std::runtime_error("Xvfb ended before reporting its display");
        Text.append(Buffer, static_cast<std::size_t>(Count));
    }
    return Text.substr(0, Text.find('\n'));
}

} // namespace

TXServer::TXServer()
{
    int Pipe[2];
    if (pipe2(Pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    constexpr int ChildFd = 3;
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    // dup2 leaves the copy without close-on-exec, so Xvfb inherits descriptor 3, while both
    // original pipe ends close at its exec.
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], ChildFd);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> Args{"Xvfb", "-displayfd", std::to_string(ChildFd), "-screen", "0", "1024x768x24",
        "-nolisten", "tcp", "-noreset"};
    std::vector<char*> Argv;
    for (auto& Arg : Args)
        Argv.push_back(Arg.data());
    Argv.push_back(nullptr);
    const int Error = posix_spawnp(&Pid, "Xvfb", &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    // The parent must drop its write end, or read would never see end of file if Xvfb dies early.
    close(Pipe[1]);
    if (Error != 0) {
        close(Pipe[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    try {
        DisplayName = ":" + ReadDisplayNumber(Pipe[0]);
    } catch (...) {
        close(Pipe[0]);
        // The destructor doesn't run for an object whose constructor throws, so the child is
        // killed and reaped here.
        kill(Pid, SIGKILL);
        waitpid(Pid, nullptr, 0);
        throw;
    }
    close(Pipe[0]);
}

TXServer::~TXServer()
{
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
}
