#pragma once

#include <array>
#include <optional>
#include <string>

#include "mqtt/BoardWorker.h"
#include "mqtt/BridgeOptions.h"
#include "mqtt/LogThrottle.h"
#include "mqtt/MqttClient.h"
#include "press/RecordWatch.h"
#include "mqtt/Topics.h"
#include "press/BoardLock.h"

// Joins the broker and the board: commands from the broker go to the worker, the worker's
// availability and confirmed presses go to the broker, and every connection to the broker (and
// every birth message of Home Assistant) gets the discovery configs, the availability and the
// states known so far.
//
// What the broker is told lives on the MQTT client's network thread: the broker's events run
// there, and the worker's events are posted there (TMqttClient::Post), in the order they
// happened. No lock of the bridge's is held while libmosquitto runs.
class TBridge : private IBoardEvents {
public:
    // Raises EBoardBusyException, naming the holder, when another bridge serves the board on this
    // machine; EBoardLockException when its lock cannot be used.
    TBridge(const TMqttLibrary& Library, const TBridgeOptions& Options, const std::string& Password);
    ~TBridge() override;

    void Start();
    // Any thread: lets a press in progress finish; no press starts after it.
    void StopPresses();
    // Finishes a press in progress, stops the board's thread (TBoardWorker::Stop: a connect or
    // request of it ends at once, and the thread is joined), says offline (retained) when the
    // broker is up and waits up to 0.7 s for its acknowledgement, then leaves the broker. Never
    // waits for a connection attempt to the broker: one in progress is abandoned. Not on the
    // broker's network thread; once (a second call does nothing).
    void Stop();
    // Any thread, while Stop runs: the wait for the broker's acknowledgement of 'offline' ends at
    // once.
    void Hurry();

private:
    // The network thread.
    void BrokerConnected();
    void Subscribed(int Id, bool Granted);
    void Message(const TMqttMessage& Message);
    void Tick();
    void PublishConfigs();
    void PublishStates();
    // Both availabilities: the board's first, so that a client that sees the bridge online knows
    // the board.
    void PublishAvailability();
    void PublishBridge();
    void PublishBoard();
    void SetOnline(bool Available, const TBoardVersions& Versions);
    void SetState(char Socket, std::optional<int32_t> State);
    // The board's record changed: the presses of other programs it holds are published, their
    // state and their last press (with the program).
    void RecordChanged(const TBoardRecord& Record);
    void Ignored(const std::string& Text);
    // What systemctl status shows: online, or what the bridge waits for.
    std::string ServiceStatus() const;

    // The worker's thread: posted to the network thread.
    void BoardAvailable(bool Available, const TBoardVersions& Versions) override;
    void Pressed(char Socket, int32_t State) override;
    void PressUncertain(char Socket, int32_t State) override;
    void PressFailed(char Socket, int32_t State) override;
    // The network thread: the record of a press, retained.
    void Recorded(char Socket, int32_t State, EPressResult Result, std::chrono::system_clock::time_point When);

    static TMqttSettings Settings(const TBridgeOptions& Options, const std::string& Password, const TTopics& Topics);

    // Taken first and held for the bridge's life: a second bridge for the board on this machine
    // would press every command twice.
    TBoardLockHold ServeLock;
    TTopics Topics;
    std::string BrokerName;
    std::string BoardName;

    // The network thread's own.
    // The board, as the worker last told it.
    bool Online = false;
    // Whether the worker told anything yet: the bridge says online only then, with the board's
    // availability published before it.
    bool BoardKnown = false;
    TBoardVersions Versions;
    // Known: ON or OFF; unknown after a press cut short (published as None); nothing while no
    // program's press is known. Set from the board's record at start and at each change of it by
    // another program, and from this bridge's own presses.
    enum class EState { None, On, Off, Unknown };
    std::array<EState, 4> States{};
    // The command subscription of the current connection and whether the broker granted it:
    // without it the bridge hears no command, so it stays offline.
    std::optional<int> CommandSubscription;
    bool CommandsGranted = false;
    bool CommandsAnswered = false;
    bool RefusalLogged = false;
    TLogThrottle IgnoredLog;

    // The worker outlives the client, whose network thread calls Submit; the worker's events go
    // to the client only until Stop.
    TBoardWorker Worker;
    TMqttClient Client;
    bool Stopped = false;
    // The record as the network thread last heard of it (at Start, before that thread runs).
    TBoardRecord SeenRecord;
    // Read at Start, before the client's thread runs; its changes are posted to the client.
    // Destroyed first, so that nothing is posted to a client that is gone.
    TRecordWatch Watch;
};
