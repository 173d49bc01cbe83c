// Catches a discovery config that Home Assistant would refuse or show wrongly: a key it does not
// know or of the wrong type, payloads that are not the ones the bridge publishes and takes (every
// socket shown unavailable while online, a state never recognised, a command refused), a command
// that the broker would keep, a board version shown before the board told it (or left out once it
// has), an origin without this program's version, and a status topic outside the discovery prefix.
#include <gtest/gtest.h>

#include "mqtt/Topics.h"
#include "tests/mqtt/SwitchSchema.h"

namespace mqtttest {
namespace {

TEST(DiscoveryConfig, EachIsAnOutletOfTheBoardWithTheVersionsKnownSoFar)
{
    const TTopics Topics("home/plonder", "b6E", "ha", "Stecker");
    const TBoardVersions Cases[] = {{"1.0.0", "2.0.3"}, {"", ""}, {"1.0.0", ""}, {"", "2.0.3"}};
    for (const TBoardVersions& Versions : Cases) {
        const std::string Case = "hardware '" + Versions.Hardware + "', firmware '" + Versions.Firmware + "'";
        for (const char Socket : {'a', 'b', 'c', 'd'}) {
            const auto Config = nlohmann::json::parse(Topics.DiscoveryConfig(Socket, Versions));
            EXPECT_EQ(SwitchSchemaErrors(Config), std::vector<std::string>{}) << Case << "\n" << Config.dump();
            EXPECT_EQ(Config.value("device_class", ""), "outlet");
            EXPECT_EQ(Config.value("unique_id", ""), std::string("plonder_b6E_") + Socket);
            // Available while the bridge and the board both are, each saying so on its own topic.
            EXPECT_EQ(Config.value("availability_mode", ""), "all");
            EXPECT_EQ(Config.value("availability", nlohmann::json()),
                      nlohmann::json::array(
                          {{{"topic", "home/plonder/b6E/availability"}, {"payload_available", "online"},
                            {"payload_not_available", "offline"}},
                           {{"topic", "home/plonder/b6E/board"}, {"payload_available", "online"},
                            {"payload_not_available", "offline"}}}));
            EXPECT_EQ(Config.value("json_attributes_topic", ""),
                      "home/plonder/b6E/socket/" + std::string(1, static_cast<char>(Socket - 'a' + 'A')) + "/press");
            // What the bridge publishes on the state topic and takes on the command topic.
            EXPECT_EQ(Config.value("state_topic", ""),
                      "home/plonder/b6E/socket/" + std::string(1, static_cast<char>(Socket - 'a' + 'A')) + "/state");
            EXPECT_EQ(Config.value("state_on", ""), "ON");
            EXPECT_EQ(Config.value("state_off", ""), "OFF");
            EXPECT_EQ(Config.value("payload_on", ""), "ON");
            EXPECT_EQ(Config.value("payload_off", ""), "OFF");
            // A retained command would switch the socket again at every start of the bridge.
            EXPECT_EQ(Config.value("retain", nlohmann::json()), false);
            // An assumed state: the sockets give no feedback.
            EXPECT_EQ(Config.value("optimistic", nlohmann::json()), true);
            EXPECT_EQ(Config.value("origin", nlohmann::json()),
                      nlohmann::json({{"name", "plonder-mqtt"}, {"sw_version", PROJECT_VERSION}}));
            const auto Device = Config.value("device", nlohmann::json::object());
            EXPECT_EQ(Device.value("serial_number", ""), "b6E");
            EXPECT_EQ(Device.value("name", ""), "Stecker");
            EXPECT_EQ(Device.contains("hw_version"), !Versions.Hardware.empty()) << Case;
            EXPECT_EQ(Device.value("hw_version", ""), Versions.Hardware) << Case;
            EXPECT_EQ(Device.contains("sw_version"), !Versions.Firmware.empty()) << Case;
            EXPECT_EQ(Device.value("sw_version", ""), Versions.Firmware) << Case;
        }
    }
}

TEST(DiscoveryConfig, TheBoardIsADiagnosticConnectivitySensorOfTheDeviceAvailableWithTheBridge)
{
    const TTopics Topics("plonder", "b6E", "homeassistant", "Plonder b6E");
    EXPECT_EQ(Topics.BoardDiscovery(), "homeassistant/binary_sensor/plonder_b6E_board/config");
    const auto Config = nlohmann::json::parse(Topics.BoardConfig({"1.0.0", "2.0.3"}));
    EXPECT_EQ(ConnectivitySchemaErrors(Config), std::vector<std::string>{}) << Config.dump();
    EXPECT_EQ(Config.value("entity_category", ""), "diagnostic");
    EXPECT_EQ(Config.value("state_topic", ""), "plonder/b6E/board");
    EXPECT_EQ(Config.value("payload_on", ""), "online");
    EXPECT_EQ(Config.value("payload_off", ""), "offline");
    EXPECT_EQ(Config.value("availability", nlohmann::json()),
              nlohmann::json::array({{{"topic", "plonder/b6E/availability"}, {"payload_available", "online"},
                                      {"payload_not_available", "offline"}}}));
    // The same device as the switches.
    EXPECT_EQ(Config["device"], nlohmann::json::parse(Topics.DiscoveryConfig('a', {"1.0.0", "2.0.3"}))["device"]);
}

TEST(DiscoveryConfig, APressRecordSaysTheSocketTheActionWhenAndHowItEnded)
{
    const auto When = std::chrono::system_clock::from_time_t(1800000000); // 2027-01-15T08:00:00Z
    EXPECT_EQ(nlohmann::json::parse(PressRecord('c', 1, EPressResult::Done, When)),
              nlohmann::json({{"socket", "C"}, {"action", "ON"}, {"when", "2027-01-15T08:00:00Z"}, {"result", "done"}}));
    EXPECT_EQ(nlohmann::json::parse(PressRecord('a', 0, EPressResult::NothingSent, When))["result"],
              "failed before anything was sent");
    EXPECT_EQ(nlohmann::json::parse(PressRecord('d', 0, EPressResult::CutShort, When))["result"], "cut short");
}

TEST(DiscoveryConfig, HomeAssistantsStatusTopicIsUnderTheDiscoveryPrefix)
{
    EXPECT_EQ(TTopics("plonder", "b6E", "homeassistant", "Plonder b6E").HomeAssistantStatus(), "homeassistant/status");
    EXPECT_EQ(TTopics("plonder", "b6E", "ha/zuhause", "Plonder b6E").HomeAssistantStatus(), "ha/zuhause/status");
}

} // namespace
} // namespace mqtttest
