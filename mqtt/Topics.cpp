#include "mqtt/Topics.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "PlonderVersion.h"

TTopics::TTopics(std::string TopicPrefix, std::string UID_, std::string DiscoveryPrefix_, std::string Name_)
    : Base(std::move(TopicPrefix) + "/" + UID_), UID(std::move(UID_)), DiscoveryPrefix(std::move(DiscoveryPrefix_)),
      Name(std::move(Name_))
{
}

std::string TTopics::Availability() const
{
    return Base + "/availability";
}

std::string TTopics::CommandFilter() const
{
    return Base + "/socket/+/set";
}

std::string TTopics::Command(char Socket) const
{
    return Base + "/socket/" + SocketName(Socket) + "/set";
}

std::string TTopics::State(char Socket) const
{
    return Base + "/socket/" + SocketName(Socket) + "/state";
}

std::string TTopics::Discovery(char Socket) const
{
    return DiscoveryPrefix + "/switch/plonder_" + UID + "_" + Socket + "/config";
}

std::string TTopics::HomeAssistantStatus() const
{
    return DiscoveryPrefix + "/status";
}

std::string TTopics::DiscoveryConfig(char Socket, const TBoardVersions& Versions) const
{
    nlohmann::json Device = {{"identifiers", {"plonder_" + UID}},
                             {"name", Name},
                             {"model", "Vexa 16-line I/O board"},
                             {"manufacturer", "Plonder"},
                             {"serial_number", UID}};
    if (!Versions.Hardware.empty()) {
        Device["hw_version"] = Versions.Hardware;
    }
    if (!Versions.Firmware.empty()) {
        Device["sw_version"] = Versions.Firmware;
    }
    const nlohmann::json Config = {
        {"name", "Socket " + SocketName(Socket)},
        {"unique_id", "plonder_" + UID + "_" + Socket},
        {"device_class", "outlet"},
        {"command_topic", Command(Socket)},
        {"state_topic", State(Socket)},
        {"availability_topic", Availability()},
        {"payload_available", PAYLOAD_ONLINE},
        {"payload_not_available", PAYLOAD_OFFLINE},
        {"payload_on", PAYLOAD_ON},
        {"payload_off", PAYLOAD_OFF},
        {"state_on", PAYLOAD_ON},
        {"state_off", PAYLOAD_OFF},
        {"qos", 1},
        // A retained command would press again at every start of the bridge; it ignores them.
        {"retain", false},
        {"optimistic", false},
        {"device", Device},
        {"origin", {{"name", "plonder-mqtt"}, {"sw_version", PLONDER_VERSION}}},
    };
    return Config.dump();
}

std::optional<char> TTopics::SocketOfCommand(const std::string& Topic) const
{
    for (const char Socket : {'a', 'b', 'c', 'd'}) {
        if (Topic == Command(Socket)) {
            return Socket;
        }
    }
    return std::nullopt;
}

std::optional<int32_t> ParseCommandPayload(const std::string& Payload)
{
    if (Payload.size() > 3) {
        return std::nullopt;
    }
    std::string Upper = Payload;
    std::transform(Upper.begin(), Upper.end(), Upper.begin(), [](unsigned char C) { return std::toupper(C); });
    if (Upper == PAYLOAD_ON) {
        return 1;
    }
    if (Upper == PAYLOAD_OFF) {
        return 0;
    }
    return std::nullopt;
}

std::string SocketName(char Socket)
{
    return std::string(1, static_cast<char>(Socket - 'a' + 'A'));
}
