#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mqtt/BoardVersions.h"

// The bridge's topics and Home Assistant discovery configs, for topic prefix P, board UID U and
// discovery prefix D. Sockets are 'a' to 'd' here, as in the press code; topics show them as A-D.
class TTopics {
public:
    TTopics(std::string TopicPrefix, std::string UID, std::string DiscoveryPrefix, std::string Name);

    // P/U/availability: the bridge, online while it is connected to the broker and takes
    // commands; the broker's last will says offline for it.
    std::string Availability() const;
    // P/U/board: the device daemon and the board, online while the bridge can press.
    std::string Board() const;
    // P/U/socket/A/press ...: the last press of the socket, JSON (see PressRecord).
    std::string LastPress(char Socket) const;
    // P/U/socket/+/set: what the bridge subscribes to.
    std::string CommandFilter() const;
    // P/U/socket/A/set ...
    std::string Command(char Socket) const;
    // P/U/socket/A/state ...
    std::string State(char Socket) const;
    // D/switch/plonder_U_a/config ...
    std::string Discovery(char Socket) const;
    // The retained JSON config of one switch: an outlet of the device U, with the board's versions
    // as far as they are known (an empty one is left out) and this program as its origin; available
    // while both the bridge and the board are, and of an assumed state, as the sockets give no
    // feedback.
    std::string DiscoveryConfig(char Socket, const TBoardVersions& Versions) const;
    // D/binary_sensor/plonder_U_board/config
    std::string BoardDiscovery() const;
    // The retained JSON config of the board's connectivity sensor, a diagnostic entity of the same
    // device, available with the bridge.
    std::string BoardConfig(const TBoardVersions& Versions) const;
    // D/status: where Home Assistant says "online" when it starts (its birth message) and
    // "offline" when it stops.
    std::string HomeAssistantStatus() const;

    // The socket 'a' to 'd' whose command topic this is, or nothing.
    std::optional<char> SocketOfCommand(const std::string& Topic) const;

private:
    nlohmann::json DeviceJson(const TBoardVersions& Versions) const;
    static nlohmann::json AvailabilityEntry(const std::string& Topic);

    std::string Base;
    std::string UID;
    std::string DiscoveryPrefix;
    std::string Name;
};

inline constexpr const char* PAYLOAD_ON = "ON";
inline constexpr const char* PAYLOAD_OFF = "OFF";
inline constexpr const char* PAYLOAD_ONLINE = "online";
inline constexpr const char* PAYLOAD_OFFLINE = "offline";

// How a press ended, for its record on the LastPress topic.
enum class EPressResult { Done, NothingSent, CutShort };

// The record of one press: {"socket": "A", "action": "ON", "when": ISO 8601 UTC, "result":
// "done", "failed before anything was sent" or "cut short"}, and with a Program the press of
// another program on this machine, "program" and "pid" too.
std::string PressRecord(char Socket, int32_t State, EPressResult Result, std::chrono::system_clock::time_point When,
                        const std::string& Program = "", int64_t Pid = 0);

// 1 for "ON" and 0 for "OFF", in any case; nothing for anything else.
std::optional<int32_t> ParseCommandPayload(const std::string& Payload);

// "A", "B", ... for 'a', 'b', ...
std::string SocketName(char Socket);
