#include "mqtt/Bridge.h"

#include "mqtt/Log.h"

namespace {

constexpr std::chrono::milliseconds OFFLINE_ACK_LIMIT{2000};

} // namespace

TBridge::TBridge(const TMqttLibrary& Library, const TBridgeOptions& Options, const std::string& Password)
    : Topics(Options.TopicPrefix, Options.UID, Options.DiscoveryPrefix, Options.Name),
      BrokerName(Options.MqttHost + ":" + std::to_string(Options.MqttPort)),
      Worker(TBoardAddress{Options.Host, Options.Port, Options.UID}, *this),
      Client(Library, Settings(Options, Password, Topics),
             TMqttHandlers{[this] { BrokerConnected(); },
                           [this](const std::string& Reason) { BrokerDisconnected(Reason); },
                           [this](const std::string& Reason) { BrokerFailed(Reason); },
                           [this](const TMqttMessage& Message) { this->Message(Message); }})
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
    WorkerEnded = Worker.Stop();
    bool Up = false;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        Online = false;
        Up = BrokerUp;
    }
    if (Up && !Client.PublishAndWait(Topics.Availability(), PAYLOAD_OFFLINE, true, OFFLINE_ACK_LIMIT)) {
        LogLine("the broker at " + BrokerName + " did not confirm 'offline'");
    }
    Client.Stop();
    LogLine("stopped");
    return WorkerEnded;
}

void TBridge::BrokerConnected()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    BrokerUp = true;
    LastFailure.clear();
    LogLine("connected to the broker at " + BrokerName);
    Client.Subscribe(Topics.CommandFilter());
    for (const char Socket : {'a', 'b', 'c', 'd'}) {
        Client.Publish(Topics.Discovery(Socket), Topics.DiscoveryConfig(Socket, TBoardVersions{}), true);
    }
    for (const char Socket : {'a', 'b', 'c', 'd'}) {
        if (const auto& State = States[static_cast<size_t>(Socket - 'a')]) {
            Client.Publish(Topics.State(Socket), *State != 0 ? PAYLOAD_ON : PAYLOAD_OFF, true);
        }
    }
    Client.Publish(Topics.Availability(), Online ? PAYLOAD_ONLINE : PAYLOAD_OFFLINE, true);
}

void TBridge::BrokerDisconnected(const std::string& Reason)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    const bool Was = BrokerUp;
    BrokerUp = false;
    if (Was && !Reason.empty()) {
        LogLine("lost the broker at " + BrokerName + ": " + Reason);
    }
}

void TBridge::BrokerFailed(const std::string& Reason)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    // Reported once while it lasts, not at every attempt.
    if (Reason != LastFailure) {
        LogLine("cannot connect to the broker at " + BrokerName + ": " + Reason);
        LastFailure = Reason;
    }
}

void TBridge::Message(const TMqttMessage& Message)
{
    const std::optional<char> Socket = Topics.SocketOfCommand(Message.Topic);
    if (!Socket) {
        LogLine("ignored a message on " + Printable(Message.Topic) + ": no such socket");
        return;
    }
    if (Message.Retained) {
        // Left on the topic by someone earlier: acting on it would switch a socket at every start
        // or reconnect of the bridge.
        LogLine("ignored the retained message '" + Printable(Message.Payload) + "' on " + Message.Topic +
                ": commands are never replayed");
        return;
    }
    const std::optional<int32_t> State = ParseCommandPayload(Message.Payload);
    if (!State) {
        LogLine("ignored '" + Printable(Message.Payload) + "' on " + Message.Topic + ": the payload must be ON or OFF");
        return;
    }
    Worker.Submit(*Socket, *State, Message.Topic);
}

void TBridge::BoardAvailable(bool Available, const TBoardVersions&)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    Online = Available;
    if (BrokerUp) {
        Client.Publish(Topics.Availability(), Available ? PAYLOAD_ONLINE : PAYLOAD_OFFLINE, true);
    }
}

void TBridge::Pressed(char Socket, int32_t State)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    States[static_cast<size_t>(Socket - 'a')] = State;
    if (BrokerUp) {
        Client.Publish(Topics.State(Socket), State != 0 ? PAYLOAD_ON : PAYLOAD_OFF, true);
    }
}

void TBridge::PressUncertain(char Socket)
{
    // The state known so far may be wrong now; a later connection is not told it again.
    std::lock_guard<std::mutex> Lock(Mutex);
    States[static_cast<size_t>(Socket - 'a')].reset();
}
