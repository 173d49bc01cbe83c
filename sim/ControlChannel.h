#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

class TDaemon;

// Line commands on a loopback port, one answer line each ("ok ..." or "fail <reason>"), so a
// test can make the daemon misbehave on purpose and read its state. See docs/simulator.md.
class TControlChannel {
public:
    TControlChannel(asio::io_context& Io, const asio::ip::tcp::endpoint& Endpoint, TDaemon& Daemon);

    uint16_t GetPort() const { return Port; }
    void Stop();

    // Runs one command line (without its newline) and returns the answer line.
    std::string Execute(const std::string& Line);

    // A longer line ends the control connection.
    static constexpr size_t MAX_LINE = 256 * 1024;
    // Control connections open at once, watchers among them; more are told so and closed, and
    // counted in Refused.
    static constexpr size_t MAX_CONNECTIONS = 16;

    uint64_t Refused() const { return RefusedCount; }

private:
    struct TConnection;
    void StartAccept();
    void ReadLine(const std::shared_ptr<TConnection>& Connection);
    std::string After(const std::vector<std::string>& Words);

    asio::ip::tcp::acceptor Acceptor;
    asio::steady_timer Retry;
    uint16_t Port;
    TDaemon& Daemon;
    // Connections still reading commands; shared with them, as they may outlive the channel
    // while the io_context destroys its handlers.
    std::shared_ptr<size_t> Reading = std::make_shared<size_t>(0);
    uint64_t RefusedCount = 0;
};
