/*
 * Builds the topic names and JSON texts that the bridge exchanges with the broker, and reads
 * incoming commands back. The constructor fixes the common start of the bridge's own topics, and
 * the discovery configs call the same topic methods, so what they announce matches what those
 * methods return. An incoming message goes through SocketOfCommand for its socket and
 * ParseCommandPayload for its action. Nothing here does I/O or changes a TTopics after
 * construction.
 */
#include "mqtt/Topics.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

#include "PlonderVersion.h"

// Base is declared before UID and so is initialized first, while UID_ still holds its text; with
// the members the other way round it would read a moved-from string. Prefix "home" and UID "17"
// give "home/17".
TTopics::TTopics(std::string TopicPrefix, std::string UID_, std::string DiscoveryPrefix_, std::string Name_)
    : Base(std::move(TopicPrefix) + "/" + UID_), UID(std::move(UID_)), DiscoveryPrefix(std::move(DiscoveryPrefix_)),
      Name(std::move(Name_))
{
}

std::string TTopics::Availability() const
{
    return Base + "/availability";
}

std::string TTopics::Board() const
{
    return Base + "/board";
}

std::string TTopics::LastPress(char Socket) const
{
    return Base + "/socket/" + SocketName(Socket) + "/press";
}

std::string TTopics::BoardDiscovery() const
{
    return DiscoveryPrefix + "/binary_sensor/plonder_" + UID + "_board/config";
}

std::string TTopics::CommandFilter() const
{
    // The + matches exactly one topic level, whatever it holds, so SocketOfCommand still has to
    // sort out the sockets that exist.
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
    // The letter stays lower case here and in unique_id, while the bridge's own topics use
    // SocketName's capital.
    return DiscoveryPrefix + "/switch/plonder_" + UID + "_" + Socket + "/config";
}

std::string TTopics::HomeAssistantStatus() const
{
    return DiscoveryPrefix + "/status";
}

nlohmann::json TTopics::DeviceJson(const TBoardVersions& Versions) const
{
    // The identifier is the same in the switch configs and the board's config, which is how Home
    // Assistant groups them under one device.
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
    return Device;
}

nlohmann::json TTopics::AvailabilityEntry(const std::string& Topic)
{
    return {{"topic", Topic}, {"payload_available", PAYLOAD_ONLINE}, {"payload_not_available", PAYLOAD_OFFLINE}};
}

std::string TTopics::BoardConfig(const TBoardVersions& Versions) const
{
    // Board() is the state here, and availability names the bridge alone: if Board() were listed
    // there too, a lost board would show as unavailable instead of disconnected.
    const nlohmann::json Config = {
        {"name", "Board"},
        {"unique_id", "plonder_" + UID + "_board"},
        {"device_class", "connectivity"},
        {"entity_category", "diagnostic"},
        {"state_topic", Board()},
        {"payload_on", PAYLOAD_ONLINE},
        {"payload_off", PAYLOAD_OFFLINE},
        {"availability", nlohmann::json::array({AvailabilityEntry(Availability())})},
        {"qos", 1},
        {"device", DeviceJson(Versions)},
        {"origin", {{"name", "plonder-mqtt"}, {"sw_version", PLONDER_VERSION}}},
    };
    return Config.dump();
}

std::string TTopics::DiscoveryConfig(char Socket, const TBoardVersions& Versions) const
{
    const nlohmann::json Config = {
        {"name", "Socket " + SocketName(Socket)},
        {"unique_id", "plonder_" + UID + "_" + Socket},
        {"device_class", "outlet"},
        {"command_topic", Command(Socket)},
        {"state_topic", State(Socket)},
        {"json_attributes_topic", LastPress(Socket)},
        // Switchable only while both are: the bridge (its will says when it is gone) and the board.
        {"availability", nlohmann::json::array({AvailabilityEntry(Availability()), AvailabilityEntry(Board())})},
        {"availability_mode", "all"},
        {"payload_on", PAYLOAD_ON},
        {"payload_off", PAYLOAD_OFF},
        {"state_on", PAYLOAD_ON},
        {"state_off", PAYLOAD_OFF},
        {"qos", 1},
        // A retained command would press again at every start of the bridge; it ignores them.
        {"retain", false},
        // The sockets give no feedback: Home Assistant shows an on and an off button, not a
        // toggle that could lie, and still takes the state the bridge publishes.
        {"optimistic", true},
        {"device", DeviceJson(Versions)},
        {"origin", {{"name", "plonder-mqtt"}, {"sw_version", PLONDER_VERSION}}},
    };
    // dump throws on a string that is not valid UTF-8, so the name, the UID and the versions must
    // be.
    return Config.dump();
}

std::optional<char> TTopics::SocketOfCommand(const std::string& Topic) const
{
    // Whole topics are compared, so with Base "home/17" the topic "home/17/socket/B/set" gives
    // 'b', while ".../socket/E/set" and ".../socket/b/set" pass the filter but give nothing.
    for (const char Socket : {'a', 'b', 'c', 'd'}) {
        if (Topic == Command(Socket)) {
            return Socket;
        }
    }
    return std::nullopt;
}

std::optional<int32_t> ParseCommandPayload(const std::string& Payload)
{
    // "OFF" is the longest valid payload, so a longer one is refused before it is copied.
    if (Payload.size() > 3) {
        return std::nullopt;
    }
    std::string Upper = Payload;
    // Taking unsigned char matters: toupper is undefined for the negative values a plain char can
    // have. "oFf" becomes "OFF" and gives 0, which is still a value, so callers must test the
    // optional and not the number. "ON" with a line end or a space gives nothing.
    std::transform(Upper.begin(), Upper.end(), Upper.begin(), [](unsigned char C) { return std::toupper(C); });
    if (Upper == PAYLOAD_ON) {
        return 1;
    }
    if (Upper == PAYLOAD_OFF) {
        return 0;
    }
    return std::nullopt;
}

std::string PressRecord(char Socket, int32_t State, EPressResult Result, std::chrono::system_clock::time_point When,
                        const std::string& Program, int64_t Pid)
{
    const std::time_t Seconds = std::chrono::system_clock::to_time_t(When);
    std::tm Utc{};
    // gmtime_r fills a local struct, where gmtime would share a static one between threads. The
    // text, such as "2001-02-03T04:05:06Z", takes 20 characters and its terminator of the 32.
    gmtime_r(&Seconds, &Utc);
    char Text[32] = {};
    std::strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%SZ", &Utc);
    const char* Said = Result == EPressResult::Done          ? "done"
                       : Result == EPressResult::NothingSent ? "failed before anything was sent"
                                                             : "cut short";
    nlohmann::json Record = {
        {"socket", SocketName(Socket)}, {"action", State != 0 ? PAYLOAD_ON : PAYLOAD_OFF}, {"when", Text}, {"result", Said}};
    // An empty Program leaves out both keys, and Pid is then ignored.
    if (!Program.empty()) {
        Record["program"] = Program;
        Record["pid"] = Pid;
    }
    return Record.dump();
}

std::string SocketName(char Socket)
{
    // For 'c' this is 99 - 97 + 65 = 67, 'C'. The range is not checked: the caller passes a
    // lower-case letter.
    return std::string(1, static_cast<char>(Socket - 'a' + 'A'));
}
