#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/BrokerCondition.h"
#include "mqtt/NameLookup.h"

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
    // The last will: published retained by the broker when the bridge goes away unasked. No will
    // when the topic is empty.
    std::string WillTopic;
    std::string WillPayload;
};

struct TMqttMessage {
    std::string Topic;
    std::string Payload;
    bool Retained = false;
    // When it came, as far as the client can tell: when it was read, or, when the process did not
    // run for a while before (a stall: stopped, frozen, swapped out), the stall's start, until
    // the socket was seen empty again, so that a message that waited in the socket through a
    // stall is seen as old as it may be.
    std::chrono::steady_clock::time_point Received;
    // Read in the turn that ended its connection: nobody who sent it hears an answer on it.
    bool SessionEnded = false;
};

// What the client reports, always on its network thread and never inside a libmosquitto call; a
// handler may call Publish and Subscribe. While one runs, nothing is sent or received, so none may
// block for long.
struct TMqttHandlers {
    // The broker accepted the login.
    std::function<void()> Connected;
    // The broker's answer to a Subscribe, with the id Subscribe returned.
    std::function<void(int Id, bool Granted)> Subscribed;
    std::function<void(const TMqttMessage& Message)> Message;
    // At least once a second, and after every event.
    std::function<void()> Tick;
    // A connection that Connected reported has ended: what came on it must not be acted on any more.
    std::function<void()> Lost;
};

// One broker connection over MQTT 3.1.1 with a clean session: nothing the broker kept for an
// earlier connection is delivered.
//
// One thread of the client's own owns the connection: it makes every libmosquitto call and runs
// every libmosquitto callback (it drives libmosquitto's loop itself and waits in poll for the
// socket or for an eventfd that Post and Stop use to wake it). No other thread touches
// libmosquitto, so no lock of ours is ever held while libmosquitto runs on another thread, and no
// callback waits for one: other threads hand their work over with Post.
//
// It never gives up: whatever ends an attempt or a connection (nothing listening, a refused
// login, a TLS handshake or certificate that fails, a protocol error, a broker killed, an
// attempt that gets no answer within 10 s), it tries again after 1 s, then 2, 4, 8 and 16 s,
// then every 30 s, for as long as it runs; a connection that the broker accepted starts the
// sequence over once it lasted a minute, and one lost before counts as a failed attempt. Each
// attempt is made on a fresh libmosquitto client, so nothing of a failed one carries over. An
// attempt tries each address family the name resolves to, in the resolver's order (libmosquitto
// goes on to the next address of a family only when a connect fails at once), so that
// "localhost" reaches a broker on 127.0.0.1 when ::1 comes first; TLS checks the
// certificate against the name as given. The log tells each condition once (TBrokerCondition).
class TMqttClient {
public:
    using Clock = std::chrono::steady_clock;

    // Checks the settings (a CA file that cannot be read or holds no certificate throws, naming
    // it) but does not connect yet.
    TMqttClient(const TMqttLibrary& Library, const TMqttSettings& Settings, TMqttHandlers Handlers);
    ~TMqttClient();
    TMqttClient(const TMqttClient&) = delete;
    TMqttClient& operator=(const TMqttClient&) = delete;

    // Starts the network thread, which makes the first attempt at once.
    void Start();
    // Runs Task on the network thread, after the tasks posted before it. Any thread; a task
    // posted once the thread has ended is dropped.
    void Post(std::function<void()> Task);

    // The network thread only (handlers and posted tasks).
    bool IsConnected() const { return Up; }
    // QoS 1. False when there is no connection.
    bool Publish(const std::string& Topic, const std::string& Payload, bool Retain);
    // QoS 1; the id that Subscribed reports, or nothing when there is no connection.
    std::optional<int> Subscribe(const std::string& Filter);

    // Not on the network thread. Runs the tasks posted so far; then, when connected, publishes
    // LastTopic/LastPayload retained and waits up to Limit for the broker's acknowledgement,
    // disconnects cleanly (so the broker drops the will) and joins the thread. An attempt in
    // progress is abandoned at once. True when the last message was acknowledged. Safe to call
    // twice; the second call does nothing.
    bool Stop(const std::string& LastTopic, const std::string& LastPayload, std::chrono::milliseconds Limit);
    // Any thread: a Stop under way waits no more for the acknowledgement of its last message, nor
    // for the broker to close the connection after its DISCONNECT.
    void Hurry();

private:
    struct TSession;
    struct TStopRequest {
        std::string Topic;
        std::string Payload;
        Clock::time_point Deadline;
        bool Hurried = false;
    };

    void Run();
    void RunPosted();
    // Makes the next attempt: the lookup of the broker's name, then its first address family.
    void StartAttempt();
    void LookedUp();
    void TryFamily();
    // The session or the lookup ended; Why is what went wrong, NameServer whether it was the name
    // server's doing.
    void SessionEnded(const std::string& Why, bool NameServer = false);
    void FinishStop(const TStopRequest& Request);
    // The stop's DISCONNECT, and the connection ended so that the broker reads it.
    void EndInOrder();
    bool Hurried();
    // One turn of libmosquitto's loop on the session, without waiting; false when it ended.
    bool Turn();
    void Wait(Clock::time_point Until);
    std::string DescribeFailure(int Code) const;
    // Ends a session that this process did not serve for longer than the keep-alive, before
    // anything more is read from it; true when it did.
    bool EndStalled(Clock::time_point Now);

    static void OnConnect(mosquitto* Client, void* Self, int Code);
    static void OnDisconnect(mosquitto* Client, void* Self, int Code);
    static void OnMessage(mosquitto* Client, void* Self, const mosquitto_message* Message);
    static void OnPublish(mosquitto* Client, void* Self, int MessageId);
    static void OnSubscribe(mosquitto* Client, void* Self, int MessageId, int Count, const int* Granted);
    static void OnLog(mosquitto* Client, void* Self, int Level, const char* Text);

    TMqttSettings Settings;
    TMqttHandlers Handlers;
    std::string BrokerName;
    int WakeFd = -1;

    // Guards the queue and the stop request; a leaf lock, never held while anything else runs.
    std::mutex QueueMutex;
    std::deque<std::function<void()>> Queue;
    std::optional<TStopRequest> StopRequest;
    bool Ended = false;

    // The network thread's own.
    std::unique_ptr<TSession> Session;
    bool Up = false;
    // The attempt in progress: its lookup of the broker's name while it runs, then the first
    // address of each family it found, the one tried, and when that one (the lookup and the
    // first one together) is given up.
    std::unique_ptr<TNameLookup> Lookup;
    std::vector<TNameLookup::TAddress> Addresses;
    size_t Family = 0;
    Clock::time_point FamilyDeadline;
    // What went wrong in the current session: libmosquitto's error lines, the broker's refusal.
    std::vector<std::string> Errors;
    std::string Refusal;
    // Attempts failed and connections lost before they lasted, since the last that lasted.
    unsigned Failures = 0;
    Clock::time_point ConnectedAt;
    bool Lasted = false;
    std::optional<Clock::time_point> NextAttempt;
    // What the callbacks of one turn of libmosquitto's loop reported, for the handlers to run once
    // the turn is over.
    struct TEvent {
        std::function<void()> Run;
        std::optional<TMqttMessage> Message;
    };
    std::vector<TEvent> Events;
    // When the loop last read the session's socket, and the start of a stall whose messages may
    // still wait in it: see TMqttMessage::Received and EndStalled.
    Clock::time_point LastTurn;
    std::optional<Clock::time_point> StalledSince;
    // Set once the stop began: no message is handed over any more.
    bool Leaving = false;
    std::optional<int> AwaitedId;
    bool AwaitedAcked = false;
    TBrokerCondition Condition;

    std::thread Thread;
};
