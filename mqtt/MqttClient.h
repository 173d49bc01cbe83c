#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

struct mosquitto;
struct mosquitto_message;

// libmosquitto's process-wide set-up: one object, made in main before any client and destroyed
// after the last one.
class TMqttLibrary {
public:
    TMqttLibrary();
    ~TMqttLibrary();
    TMqttLibrary(const TMqttLibrary&) = delete;
    TMqttLibrary& operator=(const TMqttLibrary&) = delete;
};

struct TMqttSettings {
    std::string Host;
    uint16_t Port = 0;
    std::string User;     // empty: no user name
    std::string Password; // only with a user
    std::string CaFile;   // empty: no TLS
    // The last will: published retained by the broker when the bridge goes away unasked.
    std::string WillTopic;
    std::string WillPayload;
};

struct TMqttMessage {
    std::string Topic;
    std::string Payload;
    bool Retained = false;
};

// What the client reports. Each handler runs on libmosquitto's network thread and must not
// block for long: while it runs, nothing is sent or received.
struct TMqttHandlers {
    std::function<void()> Connected;
    // Reason is empty for a disconnect the bridge asked for.
    std::function<void(const std::string& Reason)> Disconnected;
    // Why a connection attempt failed: a refusal by the broker or the library's own error text
    // (a TLS certificate that does not verify, for one).
    std::function<void(const std::string& Reason)> Failed;
    std::function<void(const TMqttMessage& Message)> Message;
};

// One broker connection over MQTT 3.1.1 with a clean session: nothing the broker kept for an
// earlier connection is delivered. libmosquitto's network thread connects, reconnects after a
// loss (1 s, doubling to 30 s) and runs the handlers.
class TMqttClient {
public:
    TMqttClient(const TMqttLibrary& Library, const TMqttSettings& Settings, TMqttHandlers Handlers);
    ~TMqttClient();
    TMqttClient(const TMqttClient&) = delete;
    TMqttClient& operator=(const TMqttClient&) = delete;

    // Starts the network thread and the first connection attempt.
    void Start();
    // QoS 1. Any thread, handlers included. False when the library refused it (no connection).
    bool Publish(const std::string& Topic, const std::string& Payload, bool Retain);
    // Publishes and waits up to Limit for the broker's acknowledgement.
    bool PublishAndWait(const std::string& Topic, const std::string& Payload, bool Retain,
                        std::chrono::milliseconds Limit);
    bool Subscribe(const std::string& Filter);
    // Disconnects and joins the network thread. Safe to call twice.
    void Stop();

private:
    static void OnConnect(mosquitto* Client, void* Self, int Code);
    static void OnDisconnect(mosquitto* Client, void* Self, int Code);
    static void OnMessage(mosquitto* Client, void* Self, const mosquitto_message* Message);
    static void OnPublish(mosquitto* Client, void* Self, int MessageId);
    static void OnLog(mosquitto* Client, void* Self, int Level, const char* Text);

    TMqttSettings Settings;
    TMqttHandlers Handlers;
    mosquitto* Client = nullptr;
    bool Started = false;

    // The acknowledgements PublishAndWait waits for.
    std::mutex AckMutex;
    std::condition_variable Acked;
    int AwaitedId = 0;
    bool AwaitedAcked = false;
};
