#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// A program under test with its standard output read line by line; killed if still running
// when the object goes. It runs in the given locale, whatever the caller's.
class TChildProcess {
public:
    TChildProcess(const std::vector<std::string>& Args, const std::string& Display, const std::string& Locale);
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    pid_t Id() const { return Pid; }
    // The next line of output, or nothing if none came within Timeout.
    std::optional<std::string> ReadLine(std::chrono::milliseconds Timeout);
    // The exit code, or nothing if the process is still running after Timeout.
    std::optional<int> WaitExit(std::chrono::milliseconds Timeout);

private:
    pid_t Pid = -1;
    int Output = -1;
    std::string Pending;
    std::optional<int> ExitCode;
};
