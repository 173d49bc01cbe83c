#pragma once

// A mosquitto broker of the test's own on a free loopback port, with its files in a directory the
// test names, and mosquitto_sub / mosquitto_pub as independent clients of it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace brokertest {

using std::chrono::milliseconds;

inline constexpr milliseconds BROKER_TIMEOUT{30000};

struct TBrokerUser {
    std::string Name;
    std::string Password;
};

// A certificate authority of the test's own and a certificate it signed for the server
// "localhost" (also 127.0.0.1), made with openssl.
struct TCertificates {
    std::string CaFile;
    std::string ServerCertificate;
    std::string ServerKey;
};

// Makes them in Directory, the files named after Name (Name.ca.pem, ...).
TCertificates MakeCertificates(const std::string& Directory, const std::string& Name);

struct TBrokerSettings {
    // Any user: a password file and no anonymous clients.
    std::vector<TBrokerUser> Users;
    // TLS on the listener.
    std::optional<TCertificates> Tls;
    // Retained messages kept across Stop and Start.
    bool Persistence = false;
    // Sends each packet at once (mosquitto's set_tcp_nodelay): without it a command can wait
    // for the delayed acknowledgement of the packet before it, about 40 ms on Linux.
    bool NoDelay = false;
    // Logs every packet with the client that sent it ("Received PUBLISH from ..."): how a test
    // tells a client's own message from its last will, which the broker sends for it.
    bool LogPackets = false;
    // Subscription filters the broker refuses (SUBACK 0x80), through mosquitto's dynamic security
    // plugin: its ACL file grants every subscription.
    std::vector<std::string> RefusedSubscriptions;
    // The port to listen on; 0: a free one.
    uint16_t Port = 0;
    // Not started by the constructor: the test calls Start when the broker is to come up.
    bool Deferred = false;
    // Lines added to mosquitto's configuration as they stand ("max_packet_size 512").
    std::vector<std::string> ExtraLines;
};

// A packet that the broker's log (LogPackets) says it received: its type ("PUBLISH",
// "DISCONNECT", ...) and client, and for a PUBLISH its topic, retain flag and payload size. A
// client's last will, which the broker publishes for it, shows as no packet of that client.
struct TReceivedPacket {
    std::string Type;
    std::string Client;
    std::string Topic;
    bool Retained = false;
    size_t Bytes = 0;
};

class TBroker {
public:
    // Starts mosquitto and waits until it accepts connections; throws if it does not.
    explicit TBroker(std::string Directory, TBrokerSettings Settings = {});
    ~TBroker();
    TBroker(const TBroker&) = delete;
    TBroker& operator=(const TBroker&) = delete;

    uint16_t Port() const { return ListenPort; }
    // Its standard error and log.
    std::string LogPath() const { return Directory + "/mosquitto.log"; }
    // How much of the log there is now: a mark for ReceivedPackets.
    size_t LogMark() const;
    // The packets received as the log tells them (LogPackets), after Mark.
    std::vector<TReceivedPacket> ReceivedPackets(size_t Mark = 0) const;

    // Stops it by its pid (SIGTERM) and waits for its end; Start brings it back on the same port,
    // with nothing retained from before.
    void Stop();
    void Start();
    bool Running();
    // Ends it with SIGKILL: no last word to any client.
    void Kill();
    // Freezes it (SIGSTOP) or lets it go on (SIGCONT): frozen, it takes what clients send into its
    // sockets and answers nothing, as a broker on a machine that stalls.
    void Freeze(bool Frozen);
    // Stops it and takes other settings (the port stays) for the next Start.
    void Reconfigure(TBrokerSettings Settings);

private:
    void WriteConfig();

    std::string Directory;
    TBrokerSettings Settings;
    uint16_t ListenPort = 0;
    std::unique_ptr<TChildProcess> Process;
};

// One message as mosquitto_sub saw it.
struct TMessage {
    bool Retained = false;
    std::string Topic;
    std::string Payload;
};

// mosquitto_sub on the broker, QoS 1, printing each message as one line. Payloads must not hold
// a line end.
class TSubscriber {
public:
    // Extra goes to mosquitto_sub as it stands (--cafile, -h ...).
    TSubscriber(uint16_t Port, const std::vector<std::string>& Filters, const std::vector<std::string>& Extra = {});

    // The next message, or nothing after Timeout.
    std::optional<TMessage> Next(milliseconds Timeout);
    // Messages until one on Topic (with Payload, if given) arrives; nothing after Timeout.
    // The ones before it are kept in Seen.
    std::optional<TMessage> WaitFor(const std::string& Topic, const std::optional<std::string>& Payload,
                                    milliseconds Timeout);
    // Every message that Next and WaitFor returned or passed over.
    std::vector<TMessage> Seen;

private:
    TChildProcess Process;
};

// mosquitto_pub: one message, QoS 1 unless Extra says otherwise; the run's result.
TRunResult Publish(uint16_t Port, const std::string& Topic, const std::string& Payload,
                   const std::vector<std::string>& Extra = {});

} // namespace brokertest
