#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "mqtt/BoardWorker.h"
#include "mqtt/BridgeOptions.h"
#include "mqtt/MqttClient.h"
#include "mqtt/Topics.h"

// Joins the broker and the board: commands from the broker go to the worker, the worker's
// availability and confirmed presses go to the broker, and every connection to the broker gets
// the discovery configs, the availability and the states known so far.
class TBridge : private IBoardEvents {
public:
    TBridge(const TMqttLibrary& Library, const TBridgeOptions& Options, const std::string& Password);
    ~TBridge() override;

    void Start();
    // Any thread: lets a press in progress finish; no press starts after it.
    void StopPresses();
    // Finishes a press in progress, says offline, leaves the broker. False when the board's
    // thread was left in a connect or request (TBoardWorker::Stop): the process must then end
    // without destroying the bridge. Once.
    bool Stop();

private:
    // The broker's network thread.
    void BrokerConnected();
    void BrokerDisconnected(const std::string& Reason);
    void BrokerFailed(const std::string& Reason);
    void Message(const TMqttMessage& Message);

    // The worker's thread.
    void BoardAvailable(bool Available, const TBoardVersions& Versions) override;
    void Pressed(char Socket, int32_t State) override;
    void PressUncertain(char Socket) override;

    static TMqttSettings Settings(const TBridgeOptions& Options, const std::string& Password, const TTopics& Topics);

    TTopics Topics;
    std::string BrokerName;

    // Guards what the broker is told, so that a connection's first publications and the worker's
    // news reach it in the order they happened. Taken before libmosquitto's own locks.
    std::mutex Mutex;
    bool BrokerUp = false;
    bool Online = false;
    std::array<std::optional<int32_t>, 4> States;
    std::string LastFailure;

    // The worker outlives the client, whose network thread calls Submit.
    TBoardWorker Worker;
    TMqttClient Client;
    bool Stopped = false;
    bool WorkerEnded = true;
};
