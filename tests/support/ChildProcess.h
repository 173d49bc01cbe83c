#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Where a child's standard error goes.
enum class TErrors {
    Inherit,    // the test's own, so that a crash report shows in the test's log
    Discard,    // /dev/null
    Capture,    // a pipe, read with ReadErrors
    IntoOutput, // the same pipe as standard output
    File,       // a file named with it
};

// How a child starts, said in the order of a sentence:
//   TChildOptions().Set("LC_ALL=C.UTF-8").Unset("LC_*").Errors(TErrors::Capture)
struct TChildOptions {
    // A NAME=value entry given to the child in place of the caller's variable of that name.
    TChildOptions& Set(std::string Entry)
    {
        Environment.push_back(std::move(Entry));
        return *this;
    }
    // A variable of the caller's that the child does not get; "LC_*" drops every one that begins so.
    TChildOptions& Unset(std::string Name)
    {
        Dropped.push_back(std::move(Name));
        return *this;
    }
    // Path is the file for TErrors::File.
    TChildOptions& Errors(TErrors Where, std::string Path = "")
    {
        ErrorsTo = Where;
        ErrorsPath = std::move(Path);
        return *this;
    }
    // Looks the program up in PATH, as a shell does, when its name has no '/'.
    TChildOptions& SearchPath()
    {
        Search = true;
        return *this;
    }

    std::vector<std::string> Environment;
    std::vector<std::string> Dropped;
    TErrors ErrorsTo = TErrors::Inherit;
    std::string ErrorsPath;
    bool Search = false;
};

struct TRunResult {
    int Exit = -1; // exit code; 128 + the signal; -1 if it could not start or outlived the limit
    std::string Output;
    std::string Errors; // empty with TErrors::IntoOutput
};

// A program under test, its standard output read line by line. The destructor kills it if it is
// still running, so no test leaves a process behind.
class TChildProcess {
public:
    explicit TChildProcess(const std::vector<std::string>& Args, const TChildOptions& Options = {});
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // The next line of output, or nothing if none came within Timeout or the output ended.
    std::optional<std::string> ReadLine(std::chrono::milliseconds Timeout);
    // Everything written to standard error (TErrors::Capture) until it ends or Timeout passes.
    std::string ReadErrors(std::chrono::milliseconds Timeout);
    // The exit code (128 + the signal for a killed process), or nothing if it still runs after Timeout.
    std::optional<int> WaitExit(std::chrono::milliseconds Timeout);
    // Sends Signal unless the process has ended, and waits for its end: its exit code. One that
    // has not ended 30 s later is killed with SIGKILL, and that said on stderr.
    int Stop(int Signal);
    bool Running();
    // The process's resident memory in KiB, now and at its peak, or -1 once it is gone.
    long ResidentKiB() const { return StatusKiB("VmRSS:"); }
    long PeakResidentKiB() const { return StatusKiB("VmHWM:"); }
    pid_t Id() const { return Pid; }

private:
    long StatusKiB(const std::string& Field) const;

    friend TRunResult RunToEnd(const std::vector<std::string>&, std::chrono::milliseconds, TChildOptions);

    pid_t Pid = -1;
    int Output = -1;
    int ErrorOutput = -1;
    std::string Pending;
    std::optional<int> ExitCode;
};

// Runs a program to its end, reading its output as it comes so that no pipe fills up. A program
// still running after Limit is killed and reported with status -1.
TRunResult RunToEnd(const std::vector<std::string>& Args, std::chrono::milliseconds Limit,
                    TChildOptions Options = TChildOptions().Errors(TErrors::Capture));
