#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

// Test bodies in a forked child, for what must run as another user or must not hold a test up.
namespace forked {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Body run in a child process, forked at once; Result returns what it returned, or "<hung>" when
// it had not ended within Limit (it is then killed), so that no case can hold the test up.
class TChild {
public:
    explicit TChild(const std::function<std::string()>& Body)
    {
        if (pipe2(Pipe, O_CLOEXEC) != 0) {
            return;
        }
        Pid = fork();
        if (Pid == 0) {
            close(Pipe[0]);
            const std::string Text = Body();
            (void)!write(Pipe[1], Text.data(), Text.size());
            _exit(0);
        }
        close(Pipe[1]);
    }
    ~TChild()
    {
        if (Pid > 0) {
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
        }
        close(Pipe[0]);
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    std::string Result(std::chrono::milliseconds Limit = 10s)
    {
        if (Pid <= 0) {
            return "<no child>";
        }
        std::string Output;
        bool Ended = false;
        const auto Deadline = Clock::now() + Limit;
        while (!Ended && Clock::now() < Deadline) {
            pollfd Reader{Pipe[0], POLLIN, 0};
            const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
            if (poll(&Reader, 1, static_cast<int>(std::max<int64_t>(Left, 1))) <= 0) {
                continue;
            }
            char Buffer[512];
            const ssize_t Got = read(Pipe[0], Buffer, sizeof Buffer);
            if (Got <= 0) {
                Ended = Got == 0;
                break;
            }
            Output.append(Buffer, static_cast<size_t>(Got));
        }
        if (!Ended) {
            kill(Pid, SIGKILL);
        }
        waitpid(Pid, nullptr, 0);
        Pid = -1;
        return Ended ? Output : "<hung>";
    }

private:
    int Pipe[2] = {-1, -1};
    pid_t Pid = -1;
};

inline std::string InChild(const std::function<std::string()>& Body, std::chrono::milliseconds Limit = 10s)
{
    return TChild(Body).Result(Limit);
}

// In a child: become User, or say why not.
inline std::string BecomeUser(uid_t User)
{
    if (setgroups(0, nullptr) != 0 || setgid(User) != 0 || setuid(User) != 0) {
        return std::string("needs: another user (setuid ") + std::to_string(User) + ": " + std::strerror(errno) + ")";
    }
    return "";
}

} // namespace forked
