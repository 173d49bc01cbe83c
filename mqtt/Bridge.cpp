#include "mqtt/Bridge.h"

#include "mqtt/Log.h"

namespace {

// Within the second that main gives the stop once no press is in progress.
constexpr std::chrono::milliseconds OFFLINE_ACK_LIMIT{700};
// Home Assistant's MQTT switch takes this state payload as "unknown".
constexpr const char* PAYLOAD_UNKNOWN = "None";
// What Home Assistant publishes on its status topic when it starts (its birth message).
constexpr const char* HOME_ASSISTANT_ONLINE = "online";

} // namespace

TBridge::TBridge(const TMqttLibrary& Library, const TBridgeOptions& Options, const std::string& Password)
    : Topics(Options.TopicPrefix, Options.UID, Options.DiscoveryPrefix, Options.Name),
      BrokerName(Options.MqttHost + ":" + std::to_string(Options.MqttPort)),
      Worker(TBoardAddress{Options.Host, Options.Port, Options.UID}, *this),
      Client(Library, Settings(Options, Password, Topics),
             TMqttHandlers{[this] { BrokerConnected(); }, [this](int Id, bool Granted) { Subscribed(Id, Granted); },
                           [this](const TMqttMessage& Message) { this->Message(Message); }, [this] { Tick(); }})
{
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
    Settings.WillTopic = Topics.Availability();
    Settings.WillPayload = PAYLOAD_OFFLINE;
    return Settings;
}

void TBridge::Start()
{
    Worker.Start();
    Client.Start();
}

void TBridge::StopPresses()
{
    Worker.StopPresses();
}

bool TBridge::Stop()
{
    if (Stopped) {
        return WorkerEnded;
    }
    Stopped = true;
    // The worker first: its last events are posted before the client's stop, so they reach the
    // broker before 'offline'.
    WorkerEnded = Worker.Stop();
    bool WasUp = false;
    Client.Post([this, &WasUp] { WasUp = Client.IsConnected(); });
    if (!Client.Stop(Topics.Availability(), PAYLOAD_OFFLINE, OFFLINE_ACK_LIMIT) && WasUp) {
        LogWarning("the broker at " + BrokerName + " did not confirm 'offline'");
    }
    LogInfo("stopped");
    return WorkerEnded;
}

void TBridge::BrokerConnected()
{
    CommandsGranted = false;
    CommandSubscription = Client.Subscribe(Topics.CommandFilter());
    Client.Subscribe(Topics.HomeAssistantStatus());
    PublishConfigs();
    PublishStates();
    // Offline until the broker granted the command subscription.
    PublishAvailability();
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
    if (!Granted && !RefusalLogged) {
        LogError("the broker at " + BrokerName + " refused the subscription to " + Topics.CommandFilter() +
                 " (its access control list?): offline, trying again at the next connection");
        RefusalLogged = true;
    } else if (Granted && RefusalLogged) {
        LogInfo("the broker at " + BrokerName + " granted the subscription to " + Topics.CommandFilter());
        RefusalLogged = false;
    }
    PublishAvailability();
}

void TBridge::Message(const TMqttMessage& Message)
{
    if (Message.Topic == Topics.HomeAssistantStatus()) {
        if (Message.Payload == HOME_ASSISTANT_ONLINE) {
            // Home Assistant started again and may have forgotten what it was told.
            PublishConfigs();
            PublishStates();
            PublishAvailability();
        }
        return;
    }
    const std::optional<char> Socket = Topics.SocketOfCommand(Message.Topic);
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
    const std::optional<int32_t> State = ParseCommandPayload(Message.Payload);
    if (!State) {
        Ignored("ignored '" + Printable(Message.Payload) + "' on " + Message.Topic + ": the payload must be ON or OFF");
        return;
    }
    Worker.Submit(*Socket, *State, Message.Topic);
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
}

void TBridge::PublishConfigs()
{
    for (const char Socket : {'a', 'b', 'c', 'd'}) {
        Client.Publish(Topics.Discovery(Socket), Topics.DiscoveryConfig(Socket, Versions), true);
    }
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
    Client.Publish(Topics.Availability(), Online && CommandsGranted ? PAYLOAD_ONLINE : PAYLOAD_OFFLINE, true);
}

void TBridge::SetOnline(bool Available, const TBoardVersions& Known)
{
    Online = Available;
    if (Available && (Known.Hardware != Versions.Hardware || Known.Firmware != Versions.Firmware)) {
        Versions = Known;
        PublishConfigs();
    }
    PublishAvailability();
}

void TBridge::SetState(char Socket, std::optional<int32_t> State)
{
    States[static_cast<size_t>(Socket - 'a')] = !State ? EState::Unknown : *State != 0 ? EState::On : EState::Off;
    Client.Publish(Topics.State(Socket), !State ? PAYLOAD_UNKNOWN : *State != 0 ? PAYLOAD_ON : PAYLOAD_OFF, true);
}

void TBridge::BoardAvailable(bool Available, const TBoardVersions& Known)
{
    Client.Post([this, Available, Known] { SetOnline(Available, Known); });
}

void TBridge::Pressed(char Socket, int32_t State)
{
    Client.Post([this, Socket, State] { SetState(Socket, State); });
}

void TBridge::PressUncertain(char Socket)
{
    Client.Post([this, Socket] { SetState(Socket, std::nullopt); });
}
