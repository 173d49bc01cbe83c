/*
 * Starts a program with a chosen display and locale, and reads its standard output through a pipe.
 * The constructor builds the environment and spawns the child; reading then collects raw chunks in
 * a buffer that is cut into lines. The exit status is stored once the child has been reaped, and
 * both later waits and the destructor rely on it.
 */
#include "tests/gui/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

TChildProcess::TChildProcess(const std::vector<std::string>& Args, const std::string& Display, const std::string& Locale)
{
    int Pipe[2];
    if (pipe2(Pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    // The duplicate on descriptor 1 does not inherit O_CLOEXEC, so it alone survives the exec.
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
    std::vector<std::string> Environment{"DISPLAY=" + Display, "LC_ALL=" + Locale};
    for (char** Entry = environ; *Entry != nullptr; ++Entry) {
        const std::string_view Name(*Entry);
        // LANGUAGE would still pick the translations under any LC_ALL but C.
        if (Name.starts_with("DISPLAY=") || Name.starts_with("LANG=") || Name.starts_with("LANGUAGE=")
            || Name.starts_with("LC_"))
            continue;
        Environment.emplace_back(*Entry);
    }
    // Pointers are taken only once Environment is complete, since growing it could move the
    // strings.
    std::vector<char*> Envp;
    for (auto& Entry : Environment)
        Envp.push_back(Entry.data());
    Envp.push_back(nullptr);
    std::vector<std::string> Copy = Args;
    std::vector<char*> Argv;
    for (auto& Arg : Copy)
        Argv.push_back(Arg.data());
    Argv.push_back(nullptr);
    const int Error = posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), Envp.data());
    posix_spawn_file_actions_destroy(&Actions);
    // While the parent held a write end, read would never report end of file after the child
    // exits.
    close(Pipe[1]);
    if (Error != 0) {
        close(Pipe[0]);
        throw std::runtime_error("cannot start " + Args.front());
    }
    Output = Pipe[0];
}

TChildProcess::~TChildProcess()
{
    // A reaped Pid may already belong to another process, so it must not be signalled.
    if (!ExitCode) {
        kill(Pid, SIGKILL);
        waitpid(Pid, nullptr, 0);
    }
    close(Output);
}

std::optional<std::string> TChildProcess::ReadLine(std::chrono::milliseconds Timeout)
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        if (const auto End = Pending.find('\n'); End != std::string::npos) {
            std::string Line = Pending.substr(0, End);
            Pending.erase(0, End + 1);
            return Line;
        }
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
        pollfd Poll{Output, POLLIN, 0};
        if (Left.count() <= 0 || poll(&Poll, 1, static_cast<int>(Left.count())) <= 0)
            return std::nullopt;
        char Buffer[256];
        const ssize_t Count = read(Output, Buffer, sizeof Buffer);
        // At end of file an unterminated last line stays in Pending and is not returned.
        if (Count <= 0)
            return std::nullopt;
        Pending.append(Buffer, static_cast<std::size_t>(Count));
    }
}

std::optional<int> TChildProcess::WaitExit(std::chrono::milliseconds Timeout)
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (!ExitCode) {
        int Status = 0;
        if (waitpid(Pid, &Status, WNOHANG) == Pid) {
            // Death by a signal gives 128 plus its number, so SIGKILL (9) yields 137.
            ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
            break;
        }
        // Checked after waitpid, so a Timeout of 0 still polls once.
        if (std::chrono::steady_clock::now() >= Deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ExitCode;
}
