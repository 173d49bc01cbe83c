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
            // What the bridge publishes on the availability and state topics and takes on the
            // command topic, each named by its own value.
            EXPECT_EQ(Config.value("payload_available", ""), "online");
            EXPECT_EQ(Config.value("payload_not_available", ""), "offline");
            EXPECT_EQ(Config.value("state_on", ""), "ON");
            EXPECT_EQ(Config.value("state_off", ""), "OFF");
            EXPECT_EQ(Config.value("payload_on", ""), "ON");
            EXPECT_EQ(Config.value("payload_off", ""), "OFF");
            // A retained command would switch the socket again at every start of the bridge.
            EXPECT_EQ(Config.value("retain", nlohmann::json()), false);
            EXPECT_EQ(Config.value("optimistic", nlohmann::json()), false);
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

TEST(DiscoveryConfig, HomeAssistantsStatusTopicIsUnderTheDiscoveryPrefix)
{
    EXPECT_EQ(TTopics("plonder", "b6E", "homeassistant", "Plonder b6E").HomeAssistantStatus(), "homeassistant/status");
    EXPECT_EQ(TTopics("plonder", "b6E", "ha/zuhause", "Plonder b6E").HomeAssistantStatus(), "ha/zuhause/status");
}

} // namespace
} // namespace mqtttest
