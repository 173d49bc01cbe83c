#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sys/signalfd.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "sim/PacketLog.h"
#include "sim/Simulator.h"
#include "sim/Watchers.h"
#include "stopsignals/StopSignals.h"

class TControlChannel;

struct TDaemonOptions {
    std::string Host = "127.0.0.1";
    uint16_t Port = 4223;
    std::string ControlHost = "127.0.0.1";
    uint16_t ControlPort = 4224;
    uint32_t UID = 33968;
    bool Quiet = false;
    std::string LogPath;
};

// The TCP side of the simulator: accepts any number of clients on one thread, frames their
// streams through a TClientSession each and writes back what the simulator answers.
class TDaemon : private TSimEnvironment {
public:
    // Binds both listening sockets; raises on failure so the caller can report it.
    explicit TDaemon(const TDaemonOptions& Options);
    ~TDaemon() override;
    TDaemon(const TDaemon&) = delete;
    TDaemon& operator=(const TDaemon&) = delete;

    uint16_t GetPort() const { return Endpoint.port(); }
    uint16_t GetControlPort() const;

    // Serves until SIGINT, SIGTERM or SIGHUP.
    void Run();
    void Stop();

    // What the control channel can do.
    nlohmann::json State();
    void SetInputLevels(int Port, uint8_t Mask, uint8_t Levels);
    size_t DropClients(bool Reset);
    void PauseListening(uint32_t Milliseconds);
    TFaults& Faults() { return Simulator.Faults(); }
    // The board goes for Duration, as a daemon's does when it is unplugged or the daemon is back
    // before it: every client hears of it by an enumerate callback of type disconnected, and of its
    // return by one of type connected.
    void HideBoard(std::chrono::milliseconds Duration);
    size_t Inject(const deviceaccess::TByteArray& Bytes);
    size_t Flood(uint64_t Count);
    // Hands a control connection over to the watchers, with the current state as its answer.
    void Watch(asio::ip::tcp::socket Socket);
    // Runs Command (a control command line) once, right after the Requests-th client request from
    // now has been handled and its answer queued; the keep-alive probe does not count. Replaces
    // any command armed before; Requests 0 disarms. Run runs a command line for it.
    void ArmAfter(uint64_t Requests, std::string Command);

    // A client may hold this much unsent output (delayed responses included) before it is
    // dropped; reading from it pauses well before that, so only callbacks and injected bytes to a
    // client that doesn't read can get there.
    static constexpr size_t MAX_PENDING_OUTPUT = 8 * 1024 * 1024;
    static constexpr size_t READ_PAUSE_OUTPUT = 256 * 1024;
    // All clients together: past it, the client holding the most unsent output is dropped, so
    // many clients that don't read cost no more than four that hit their own limit.
    static constexpr size_t MAX_TOTAL_OUTPUT = 32 * 1024 * 1024;
    // Connections beyond it are closed at once and counted as `refused` in `state`.
    static constexpr size_t MAX_CLIENTS = 256;
    // After a failed accept (out of descriptors, most likely), before the next try.
    static constexpr std::chrono::milliseconds ACCEPT_RETRY{50};

    size_t WatcherCount() const { return Watchers.Count(); }

private:
    struct TClient;
    using PClient = std::shared_ptr<TClient>;

    TSimClock::time_point Now() override { return TSimClock::now(); }
    PTimer Start(std::chrono::milliseconds Delay, std::function<void()> Action) override;
    // A timer nobody cancels: the daemon's own delays and retries.
    void After(std::chrono::milliseconds Delay, std::function<void()> Action);
    void Broadcast(const deviceaccess::TByteArray& Packet) override;
    void Pressed(const TSwitchingHardware::TPress& Press) override;
    void LinesDriven(uint8_t PortA, uint8_t PortB) override;
    void Publish(nlohmann::json Event);

    // Runs Open, which binds Where; a failure names the address and its role.
    static void Listen(const std::string& Role, const asio::ip::tcp::endpoint& Where,
                       const std::function<void()>& Open);
    void OpenListener();
    void Reopen(uint64_t Generation);
    void StartAccept();
    void StartRead(const PClient& Client);
    void OnRead(const PClient& Client, size_t Count);
    void SendReplies(const PClient& Client);
    // The armed command's count-down, after each request; false once the client is gone.
    bool AfterRequest(const PClient& Client, const deviceaccess::TByteArray& Packet);
    void Send(const PClient& Client, std::span<const uint8_t> Bytes);
    // Makes room for Bytes more unsent output within the total; false when Client went for it.
    bool MakeRoom(const PClient& Client, size_t Bytes);
    static size_t Unsent(const TClient& Client);
    void Delay(const PClient& Client, std::chrono::milliseconds Late);
    void SendLate(const PClient& Client);
    void StartWrite(const PClient& Client);
    void OnWritten(const PClient& Client, size_t Count);
    void Drop(const PClient& Client, const std::string& Reason, bool Reset = false);
    void Say(const std::string& Line);

    TDaemonOptions Options;
    asio::io_context Io;
    // SIGINT, SIGTERM and SIGHUP, read from their signalfd: blocked, they wake the loop through the
    // descriptor like any other event, with no handler that a sanitizer's runtime could hold back.
    TStopSignals StopSignals;
    // Reads the signals' descriptor, which stays theirs to close.
    struct TBorrowedDescriptor : asio::posix::stream_descriptor {
        using asio::posix::stream_descriptor::stream_descriptor;
        ~TBorrowedDescriptor() { release(); }
    };
    TBorrowedDescriptor Signals;
    signalfd_siginfo Caught{};
    asio::ip::tcp::acceptor Acceptor;
    asio::steady_timer AcceptRetry;
    asio::ip::tcp::endpoint Endpoint;
    uint64_t ListenGeneration = 0;
    std::optional<TPacketLog> Log;
    TSimulator Simulator;
    std::unique_ptr<TControlChannel> Control;
    TWatchers Watchers;
    TSimClock::time_point Started = TSimClock::now();
    std::array<uint8_t, 2> Driven{};
    std::array<bool, 4> SocketsShown{};
    std::map<uint32_t, PClient> Clients;
    uint32_t NextClientID = 1;
    deviceaccess::TByteArray Replies;
    deviceaccess::TByteArray FloodPacket;
    uint64_t TcpWrites = 0; // write calls on client sockets: the split fault makes one a byte
    uint64_t AfterCountdown = 0;
    std::string AfterCommand;
    size_t TotalUnsent = 0; // Unsent() summed over all clients
    uint64_t Refused = 0;
};
