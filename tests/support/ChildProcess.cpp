/*
 * Starts a program with posix_spawn, reads its output through pipes and collects its exit code.
 * The constructor sets up the pipes, the environment and the arguments; afterwards the object owns
 * the process and the read ends until its destructor kills what still runs. Stop and Running both
 * go through WaitExit, which stores the code when the process is reaped, and that stored code
 * keeps later calls from touching the pid again. RunToEnd wraps this for programs that finish by
 * themselves, reading both streams while it waits.
 */
#include "tests/support/ChildProcess.h"

#include "tests/support/Deadline.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Tells whether an inherited variable is left out: either Options sets the same name, which would
// otherwise appear twice, or a pattern in Options.Dropped matches. A trailing '*' matches by
// prefix, so "LC_*" drops LC_ALL; without it the whole name must match.
bool Dropped(std::string_view Entry, const TChildOptions& Options)
{
    const std::string_view Name = Entry.substr(0, Entry.find('='));
    for (const auto& Set : Options.Environment) {
        if (std::string_view(Set).substr(0, Set.find('=')) == Name) {
            return true;
        }
    }
    for (const std::string_view Unset : Options.Dropped) {
        if (Unset.ends_with('*') ? Name.starts_with(Unset.substr(0, Unset.size() - 1)) : Name == Unset) {
            return true;
        }
    }
    return false;
}

// Appends what one read from Fd gives; false at the end of the stream.
bool ReadSome(int Fd, std::string& Into)
{
    char Buffer[4096];
    const ssize_t Count = read(Fd, Buffer, sizeof Buffer);
    // A read error counts as the end too.
    if (Count <= 0) {
        return false;
    }
    Into.append(Buffer, static_cast<std::size_t>(Count));
    return true;
}

} // namespace

TChildProcess::TChildProcess(const std::vector<std::string>& Args, const TChildOptions& Options)
{
    int OutPipe[2] = {-1, -1};
    int ErrPipe[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends out of this child and any other. The dup2 copies made below do
    // not carry the flag, so the child has them only as descriptors 1 and 2.
    if (pipe2(OutPipe, O_CLOEXEC) != 0 || (Options.ErrorsTo == TErrors::Capture && pipe2(ErrPipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, OutPipe[1], 1);
    switch (Options.ErrorsTo) {
    case TErrors::Inherit:
        break;
    case TErrors::Discard:
        posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
        break;
    case TErrors::Capture:
        posix_spawn_file_actions_adddup2(&Actions, ErrPipe[1], 2);
        break;
    case TErrors::IntoOutput:
        // Both streams share one pipe, so their text arrives in the order it was written.
        posix_spawn_file_actions_adddup2(&Actions, OutPipe[1], 2);
        break;
    case TErrors::File:
        posix_spawn_file_actions_addopen(&Actions, 2, Options.ErrorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
    }
    std::vector<std::string> Environment = Options.Environment;
    for (char** Entry = environ; *Entry != nullptr; ++Entry) {
        if (!Dropped(*Entry, Options)) {
            Environment.emplace_back(*Entry);
        }
    }
    std::vector<char*> Envp;
    for (auto& Entry : Environment) {
        // These pointers lead into the strings of Environment, so it must not grow or change until
        // the spawn is done.
        Envp.push_back(Entry.data());
    }
    Envp.push_back(nullptr);
    // posix_spawn takes non-const char pointers, hence a copy of Args that lives until the call
    // returns.
    std::vector<std::string> Copy = Args;
    std::vector<char*> Argv;
    for (auto& Arg : Copy) {
        Argv.push_back(Arg.data());
    }
    Argv.push_back(nullptr);
    const int Error =
        (Options.Search ? posix_spawnp : posix_spawn)(&Pid, Argv[0], &Actions, nullptr, Argv.data(), Envp.data());
    posix_spawn_file_actions_destroy(&Actions);
    // The parent must give up its write ends, or reading would never reach the end of the stream
    // after the child exits.
    close(OutPipe[1]);
    if (ErrPipe[1] >= 0) {
        close(ErrPipe[1]);
    }
    Output = OutPipe[0];
    ErrorOutput = ErrPipe[0];
    if (Error != 0) {
        // The destructor does not run when a constructor throws, so the read ends are closed here.
        Pid = -1;
        close(Output);
        if (ErrorOutput >= 0) {
            close(ErrorOutput);
        }
        throw std::runtime_error("cannot start " + Args.front());
    }
}

TChildProcess::~TChildProcess()
{
    // Kills and reaps a child that is still running; for one already reaped this sends nothing.
    Stop(SIGKILL);
    close(Output);
    if (ErrorOutput >= 0) {
        close(ErrorOutput);
    }
}

std::optional<std::string> TChildProcess::ReadLine(std::chrono::milliseconds Timeout)
{
    const auto Deadline = Clock::now() + Timeout;
    for (;;) {
        // The buffer is searched before polling because one read can bring several lines: after
        // "a\nb\n" the second call returns "b" without touching the pipe.
        if (const auto End = Pending.find('\n'); End != std::string::npos) {
            std::string Line = Pending.substr(0, End);
            Pending.erase(0, End + 1);
            return Line;
        }
        pollfd Poll{Output, POLLIN, 0};
        // A timeout and the end of the stream look the same to the caller. An unfinished line
        // stays in Pending for the next call, so a last line without a line end is not returned.
        if (poll(&Poll, 1, RemainingMs(Deadline)) <= 0 || !ReadSome(Output, Pending)) {
            return std::nullopt;
        }
    }
}

std::string TChildProcess::ReadErrors(std::chrono::milliseconds Timeout)
{
    std::string Text;
    const auto Deadline = Clock::now() + Timeout;
    pollfd Poll{ErrorOutput, POLLIN, 0};
    // Reads until the stream ends or Timeout is over. When errors are not captured, ErrorOutput is
    // -1 and the result is empty.
    while (ErrorOutput >= 0 && poll(&Poll, 1, RemainingMs(Deadline)) > 0 && ReadSome(ErrorOutput, Text)) {
    }
    return Text;
}

std::optional<int> TChildProcess::WaitExit(std::chrono::milliseconds Timeout)
{
    const auto Deadline = Clock::now() + Timeout;
    while (!ExitCode && Pid > 0) {
        int Status = 0;
        if (waitpid(Pid, &Status, WNOHANG) == Pid) {
            // An end by signal becomes 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
            ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
            break;
        }
        // Checked after waitpid, so a Timeout of zero still makes one attempt; Running relies on
        // that.
        if (Clock::now() >= Deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ExitCode;
}

int TChildProcess::Stop(int Signal)
{
    // Once the child is reaped its pid may belong to another process, so it must not be signalled.
    if (!ExitCode && Pid > 0) {
        kill(Pid, Signal);
        // A program that does not end on the signal is killed and reported, so that its test
        // fails instead of hanging until ctest's limit.
        if (!WaitExit(std::chrono::seconds(30))) {
            std::fprintf(stderr, "test support: process %d did not end within 30 s of signal %d; killed\n",
                         static_cast<int>(Pid), Signal);
            kill(Pid, SIGKILL);
            int Status = 0;
            // This wait may block, since SIGKILL cannot be caught or ignored.
            waitpid(Pid, &Status, 0);
            ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
        }
    }
    return ExitCode.value_or(-1);
}

bool TChildProcess::Running()
{
    return !WaitExit(std::chrono::milliseconds(0));
}

// Field must include the colon, since the number is parsed right behind it: "VmRSS:" on a line
// "VmRSS: 5120 kB" gives 5120. The result is -1 if the file or the field is not there.
long TChildProcess::StatusKiB(const std::string& Field) const
{
    // Pid is in this process's PID namespace; only that namespace's own /proc lists it.
    std::ifstream Self("/proc/self/status");
    for (std::string Line; std::getline(Self, Line);) {
        if (Line.starts_with("Pid:") && std::stol(Line.substr(4)) != getpid()) {
            throw std::runtime_error("/proc is not this PID namespace's own (see tests/support/TestNamespace.h)");
        }
    }
    std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
    for (std::string Line; std::getline(Status, Line);) {
        if (Line.starts_with(Field)) {
            return std::stol(Line.substr(Field.size()));
        }
    }
    return -1;
}

TRunResult RunToEnd(const std::vector<std::string>& Args, std::chrono::milliseconds Limit, TChildOptions Options)
{
    TRunResult Result;
    std::optional<TChildProcess> Child;
    // A program that cannot be started is reported through Errors instead of an exception.
    try {
        Child.emplace(Args, Options);
    } catch (const std::runtime_error& Error) {
        Result.Errors = Error.what();
        return Result;
    }
    const auto Deadline = Clock::now() + Limit;
    std::string Output;
    // Both pipes are polled together: reading one to its end first could leave the child blocked
    // on the other once that is full. poll skips negative descriptors, which covers errors that
    // are not captured and streams that have ended.
    pollfd Streams[2] = {{Child->Output, POLLIN, 0}, {Child->ErrorOutput, POLLIN, 0}};
    while ((Streams[0].fd >= 0 || Streams[1].fd >= 0) && poll(Streams, 2, RemainingMs(Deadline)) > 0) {
        for (int Index = 0; Index < 2; ++Index) {
            if (Streams[Index].fd >= 0 && Streams[Index].revents != 0 &&
                !ReadSome(Streams[Index].fd, Index == 0 ? Result.Output : Result.Errors)) {
                Streams[Index].fd = -1;
            }
        }
    }
    // Only the time left of Limit remains for the exit. If it runs out, Exit is -1 and the
    // destructor of Child kills the program on return.
    const auto Code = Child->WaitExit(std::chrono::milliseconds(RemainingMs(Deadline)));
    Result.Exit = Code.value_or(-1);
    return Result;
}
