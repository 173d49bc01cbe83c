#pragma once

// A vexasim process of the test's own on free ports, and minimal clients for its two sockets.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Deadline.h"
#include "tests/support/Loopback.h"
#include "tests/support/PacketStream.h"
#include "tests/support/Packets.h"

namespace simtest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sanitizer builds start slowly on a loaded machine.
inline constexpr milliseconds STARTUP_TIMEOUT{30000};
inline constexpr milliseconds ANSWER_TIMEOUT{5000};

class TSimProcess {
public:
    // Runs the vexasim of this build with these options after "--port 0 --control-port 0" (a later
    // --port wins); ErrorsPath, when given, receives its standard error.
    explicit TSimProcess(std::vector<std::string> Extra = {"--quiet"}, const std::string& ErrorsPath = "");

    // Stops the process by its pid and returns its exit status; 128 + the signal if one ended it.
    int Stop(int Signal = SIGTERM) { return Process.Stop(Signal); }
    bool Alive() { return Process.Running(); }
    std::optional<std::string> ReadLine(milliseconds Timeout) { return Process.ReadLine(Timeout); }
    long ResidentKiB() const { return Process.ResidentKiB(); }
    long PeakResidentKiB() const { return Process.PeakResidentKiB(); }
    pid_t Id() const { return Process.Id(); }

    uint16_t Port = 0;
    uint16_t ControlPort = 0;

private:
    static TChildProcess Start(std::vector<std::string> Extra, const std::string& ErrorsPath);

    TChildProcess Process;
};

// Speaks the packet protocol as plainly as possible: bytes out, framed packets in.
class TClient : public TPacketStream {
public:
    explicit TClient(uint16_t Port) : TPacketStream(ConnectLoopback(Port)) {}

    std::optional<deviceaccess::TByteArray> Receive(milliseconds Timeout = ANSWER_TIMEOUT) { return TPacketStream::Receive(Timeout); }
    deviceaccess::TByteArray ReceiveBytes(size_t Count, milliseconds Timeout = ANSWER_TIMEOUT)
    {
        return TPacketStream::ReceiveBytes(Count, Timeout);
    }
    std::string WaitForClose(milliseconds Timeout = ANSWER_TIMEOUT) { return TPacketStream::WaitForClose(Timeout); }
};

// One command line out, one answer line back.
class TControl {
public:
    explicit TControl(uint16_t Port) : Stream(ConnectLoopback(Port)) {}

    std::string operator()(const std::string& Command);
    // The next line the daemon sends, such as an event after `watch`: "(no answer)" after
    // Timeout, "(closed)" at the end of the stream.
    std::string NextLine(milliseconds Timeout);

private:
    TPacketStream Stream;
    std::string Buffered;
};

} // namespace simtest
