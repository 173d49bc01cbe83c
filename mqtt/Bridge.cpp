#include "mqtt/Bridge.h"

#include "notify/ServiceLog.h"
#include "notify/ServiceNotify.h"

#include <unistd.h>

namespace {

// What the record says of a socket, as the bridge publishes it: nothing for a socket that no
// press is known of (Known false).
std::optional<int32_t> RecordedState(const TSocketRecord& Record, bool& Known)
{
    Known = Record.State != ESocketState::Unknown || Record.Result != EPressOutcome::None;
    if (Record.State == ESocketState::Unknown) {
        return std::nullopt;
    }
    return Record.State == ESocketState::On ? 1 : 0;
}

// The record's outcome of a press as the last-press topic says it.
EPressResult Outcome(EPressOutcome Result)
{
    return Result == EPressOutcome::Done ? EPressResult::Done
           : Result == EPressOutcome::Failed ? EPressResult::NothingSent
                                             : EPressResult::CutShort;
}

// Within the second that main gives the stop once no press is in progress.
constexpr std::chrono::milliseconds OFFLINE_ACK_LIMIT{700};
// Home Assistant's MQTT switch takes this state payload as "unknown".
constexpr const char* PAYLOAD_UNKNOWN = "None";
// What Home Assistant publishes on its status topic when it starts (its birth message).
constexpr const char* HOME_ASSISTANT_ONLINE = "online";

} // namespace

TBridge::TBridge(const TMqttLibrary& Library, const TBridgeOptions& Options, const std::string& Password)
    : ServeLock(BoardRoleLockPath(Options.Host, Options.Port, Options.UID, "mqtt"), std::chrono::milliseconds(0),
                "another plonder-mqtt serves board " + Options.UID + " at " + Options.Host + ":" +
                    std::to_string(Options.Port) + " on this machine"),
      Topics(Options.TopicPrefix, Options.UID, Options.DiscoveryPrefix, Options.Name),
      BrokerName(Options.MqttHost + ":" + std::to_string(Options.MqttPort)),
      BoardName(Options.UID + " at " + Options.Host + ":" + std::to_string(Options.Port)),
      Worker(TBoardAddress{Options.Host, Options.Port, Options.UID}, *this),
      Client(Library, Settings(Options, Password, Topics),
             TMqttHandlers{[this] { BrokerConnected(); }, [this](int Id, bool Granted) { Subscribed(Id, Granted); },
                           [this](const TMqttMessage& Message) { this->Message(Message); }, [this] { Tick(); },
                           [this] { Worker.DropCommands("the connection to the broker they came on ended"); }}),
      Watch(TBoardAddress{Options.Host, Options.Port, Options.UID},
            [this](const TBoardRecord& Record) { Client.Post([this, Record] { RecordChanged(Record); }); })
{
    SetBoardRecordSink([](const std::string& Text) { LogWarning(Text); });
}

TBridge::~TBridge()
{
    Stop();
}

TMqttSettings TBridge::Settings(const TBridgeOptions& Options, const std::string& Password, const TTopics& Topics)
{
    TMqttSettings Settings;
    Settings.Host = Options.MqttHost;
    Settings.Port = Options.MqttPort;
    Settings.User = Options.MqttUser;
    Settings.Password = Password;
    Settings.CaFile = Options.MqttCaFile;
    // The broker itself publishes this will if the bridge vanishes without a proper disconnect, so
    // subscribers see the same 'offline' that Stop sends.
    Settings.WillTopic = Topics.Availability();
    Settings.WillPayload = PAYLOAD_OFFLINE;
    return Settings;
}

void TBridge::Start()
{
    // Before the client's thread runs: the first connection publishes what the record holds.
    const TBoardRecord Record = Watch.Start();
    SeenRecord = Record;
    for (size_t Index = 0; Index < States.size(); ++Index) {
        bool Known = false;
        const std::optional<int32_t> State = RecordedState(Record.Sockets[Index], Known);
        States[Index] = !Known ? EState::None : !State ? EState::Unknown : *State != 0 ? EState::On : EState::Off;
    }
    Worker.Start();
    Client.Start();
}

void TBridge::StopPresses()
{
    Worker.StopPresses();
}

void TBridge::Hurry()
{
    Client.Hurry();
}

void TBridge::Stop()
{
    if (Stopped) {
        return;
    }
    Stopped = true;
    // The worker first: its last events are posted before the client's stop, so they reach the
    // broker before 'offline'.
    Worker.Stop();
    Watch.Stop();
    bool WasUp = false;
    Client.Post([this, &WasUp] { WasUp = Client.IsConnected(); });
    if (!Client.Stop(Topics.Availability(), PAYLOAD_OFFLINE, OFFLINE_ACK_LIMIT) && WasUp) {
        LogWarning("the broker at " + BrokerName + " did not confirm 'offline'");
    }
    LogInfo("stopped");
}

void TBridge::BrokerConnected()
{
    CommandsGranted = false;
    CommandsAnswered = false;
    CommandSubscription = Client.Subscribe(Topics.CommandFilter());
    Client.Subscribe(Topics.HomeAssistantStatus());
    // Another bridge for the board (on another machine) that stops or goes away says offline
    // here; see Message.
    Client.Subscribe(Topics.Availability());
    PublishConfigs();
    PublishStates();
    // The bridge's own once the broker granted the command subscription (Subscribed); until then
    // its will, or its stop, said offline.
    PublishBoard();
}

void TBridge::Subscribed(int Id, bool Granted)
{
    if (Id != CommandSubscription) {
        if (!Granted) {
            LogWarning("the broker at " + BrokerName + " refused the subscription to " + Topics.HomeAssistantStatus() +
                       ": a restart of Home Assistant goes unnoticed until the next connection");
        }
        return;
    }
    CommandsGranted = Granted;
    CommandsAnswered = true;
    if (!Granted && !RefusalLogged) {
        LogError("the broker at " + BrokerName + " refused the subscription to " + Topics.CommandFilter() +
                 " (its access control list?): offline, trying again at the next connection");
        RefusalLogged = true;
    } else if (Granted && RefusalLogged) {
        LogInfo("the broker at " + BrokerName + " granted the subscription to " + Topics.CommandFilter());
        RefusalLogged = false;
    }
    PublishBridge();
}

void TBridge::Message(const TMqttMessage& Message)
{
    const std::optional<char> Socket = Topics.SocketOfCommand(Message.Topic);
    if (Message.SessionEnded) {
        // Its connection ended with it: a press now would answer nobody who still waits.
        if (Socket && !Message.Retained && !Message.Payload.empty()) {
            Ignored("dropped '" + Printable(Message.Payload) + "' on " + Message.Topic +
                    ": it came as the connection to the broker at " + BrokerName + " ended");
        }
        return;
    }
    if (Message.Topic == Topics.Availability()) {
        // Only ever answered with online, so that two bridges never answer each other: while
        // this one takes commands, the switches can be switched. A retained one is from before
        // this connection, which says online by itself.
        if (!Message.Retained && Message.Payload != PAYLOAD_ONLINE && CommandsGranted && BoardKnown) {
            PublishBridge();
        }
        return;
    }
    if (Message.Topic == Topics.HomeAssistantStatus()) {
        if (Message.Payload == HOME_ASSISTANT_ONLINE) {
            // Home Assistant started again and may have forgotten what it was told.
            PublishConfigs();
            PublishStates();
            PublishAvailability();
        }
        return;
    }
    if (!Socket) {
        Ignored("ignored a message on " + Printable(Message.Topic) + ": no such socket");
        return;
    }
    if (Message.Retained) {
        // Left on the topic by someone earlier: acting on it would switch a socket at every start
        // or reconnect of the bridge.
        Ignored("ignored the retained message '" + Printable(Message.Payload) + "' on " + Message.Topic +
                ": commands are never replayed");
        return;
    }
    if (Message.Payload.empty()) {
        // How a retained message is cleared: nobody asked for a press.
        return;
    }
    const std::optional<int32_t> State = ParseCommandPayload(Message.Payload);
    if (!State) {
        Ignored("ignored '" + Printable(Message.Payload) + "' on " + Message.Topic + ": the payload must be ON or OFF");
        return;
    }
    const auto Age = std::chrono::steady_clock::now() - Message.Received;
    if (Age > COMMAND_AGE_LIMIT) {
        // Held up in this process (a stall, a machine that swaps): pressing now would be late.
        Ignored("dropped '" + Printable(Message.Payload) + "' on " + Message.Topic + ": it came up to " +
                TBrokerCondition::Duration(Age) + " ago, more than " + std::to_string(COMMAND_AGE_LIMIT.count()) +
                " s");
        return;
    }
    Worker.Submit(*Socket, *State, Message.Topic, Message.Received);
}

void TBridge::Ignored(const std::string& Text)
{
    if (const auto Line = IgnoredLog.Note(Text, TLogThrottle::Clock::now())) {
        LogWarning(*Line);
    }
}

void TBridge::Tick()
{
    if (const auto Line = IgnoredLog.Tick(TLogThrottle::Clock::now())) {
        LogWarning(*Line);
    }
    if (NotifyListening()) {
        NotifyStatus(ServiceStatus());
    }
}

std::string TBridge::ServiceStatus() const
{
    if (!Client.IsConnected()) {
        return "offline: waiting for the broker at " + BrokerName;
    }
    if (!Online) {
        return "offline: waiting for the board " + BoardName;
    }
    if (!CommandsGranted) {
        return (CommandsAnswered ? "offline: the broker at " + BrokerName + " refused the subscription to "
                                 : "offline: subscribing at the broker at " + BrokerName + " to ") +
               Topics.CommandFilter();
    }
    return "online: the board " + BoardName + " through the broker at " + BrokerName;
}

void TBridge::PublishConfigs()
{
    for (const char Socket : {'a', 'b', 'c', 'd'}) {
        Client.Publish(Topics.Discovery(Socket), Topics.DiscoveryConfig(Socket, Versions), true);
    }
    Client.Publish(Topics.BoardDiscovery(), Topics.BoardConfig(Versions), true);
}

void TBridge::PublishStates()
{
    for (const char Socket : {'a', 'b', 'c', 'd'}) {
        const EState State = States[static_cast<size_t>(Socket - 'a')];
        if (State != EState::None) {
            Client.Publish(Topics.State(Socket),
                           State == EState::On    ? PAYLOAD_ON
                           : State == EState::Off ? PAYLOAD_OFF
                                                  : PAYLOAD_UNKNOWN,
                           true);
        }
    }
}

void TBridge::PublishAvailability()
{
    PublishBoard();
    PublishBridge();
}

void TBridge::PublishBridge()
{
    // Nothing while the answer to the subscription or the board's first report is still to come:
    // an 'offline' then would come back to this bridge as another's (see Message).
    if (CommandsGranted && BoardKnown) {
        Client.Publish(Topics.Availability(), PAYLOAD_ONLINE, true);
    } else if (CommandsAnswered && !CommandsGranted) {
        Client.Publish(Topics.Availability(), PAYLOAD_OFFLINE, true);
    }
}

void TBridge::PublishBoard()
{
    if (!BoardKnown) {
        return;
    }
    Client.Publish(Topics.Board(), Online ? PAYLOAD_ONLINE : PAYLOAD_OFFLINE, true);
}

void TBridge::SetOnline(bool Available, const TBoardVersions& Known)
{
    Online = Available;
    const bool First = !BoardKnown;
    BoardKnown = true;
    if (Available && (Known.Hardware != Versions.Hardware || Known.Firmware != Versions.Firmware)) {
        Versions = Known;
        PublishConfigs();
    }
    PublishBoard();
    if (First) {
        PublishBridge();
    }
}

void TBridge::SetState(char Socket, std::optional<int32_t> State)
{
    States[static_cast<size_t>(Socket - 'a')] = !State ? EState::Unknown : *State != 0 ? EState::On : EState::Off;
    Client.Publish(Topics.State(Socket), !State ? PAYLOAD_UNKNOWN : *State != 0 ? PAYLOAD_ON : PAYLOAD_OFF, true);
}

void TBridge::RecordChanged(const TBoardRecord& Record)
{
    const int64_t Own = getpid();
    for (size_t Index = 0; Index < States.size(); ++Index) {
        const TSocketRecord& Socket = Record.Sockets[Index];
        const bool Changed = !(Socket == SeenRecord.Sockets[Index]);
        SeenRecord.Sockets[Index] = Socket;
        // This bridge's own presses are published as the worker tells them.
        if (!Changed || (Socket.Result != EPressOutcome::None && Socket.Pid == Own)) {
            continue;
        }
        bool Known = false;
        const std::optional<int32_t> State = RecordedState(Socket, Known);
        const EState Now = !Known ? EState::Unknown : !State ? EState::Unknown : *State != 0 ? EState::On : EState::Off;
        const char Name = static_cast<char>('a' + Index);
        if (Now != States[Index] && !(Now == EState::Unknown && States[Index] == EState::None)) {
            SetState(Name, State);
        }
        if (Socket.Result != EPressOutcome::None) {
            LogInfo(std::string("socket ") + static_cast<char>('A' + Index) + " pressed by " + Socket.Program +
                    " (PID " + std::to_string(Socket.Pid) + "): " +
                    (Now == EState::On ? "ON" : Now == EState::Off ? "OFF" : "unknown"));
            Client.Publish(Topics.LastPress(Name),
                           PressRecord(Name, Socket.Action, Outcome(Socket.Result),
                                       std::chrono::system_clock::time_point(std::chrono::milliseconds(Socket.WhenMs)),
                                       Socket.Program, Socket.Pid),
                           true);
        }
    }
}

void TBridge::BoardAvailable(bool Available, const TBoardVersions& Known)
{
    Client.Post([this, Available, Known] { SetOnline(Available, Known); });
}

void TBridge::Recorded(char Socket, int32_t State, EPressResult Result, std::chrono::system_clock::time_point When)
{
    Client.Publish(Topics.LastPress(Socket), PressRecord(Socket, State, Result, When), true);
}

void TBridge::Pressed(char Socket, int32_t State)
{
    const auto When = std::chrono::system_clock::now();
    Client.Post([this, Socket, State, When] {
        SetState(Socket, State);
        Recorded(Socket, State, EPressResult::Done, When);
    });
}

void TBridge::PressUncertain(char Socket, int32_t State)
{
    const auto When = std::chrono::system_clock::now();
    Client.Post([this, Socket, State, When] {
        SetState(Socket, std::nullopt);
        Recorded(Socket, State, EPressResult::CutShort, When);
    });
}

void TBridge::PressFailed(char Socket, int32_t State)
{
    const auto When = std::chrono::system_clock::now();
    Client.Post([this, Socket, State, When] {
        // The state stays what it was; Home Assistant, which assumed the command's, is told it again.
        PublishStates();
        Recorded(Socket, State, EPressResult::NothingSent, When);
    });
}
