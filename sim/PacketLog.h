#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

// Every packet both ways and every notable event as one JSON object per line, flushed at once
// so that a reader sees a line as soon as the daemon has acted on it.
class TPacketLog {
public:
    explicit TPacketLog(const std::string& Path);

    // Direction is "in" or "out"; Packet holds one whole packet of at least 8 bytes.
    void Packet(const char* Direction, uint32_t Client, std::span<const uint8_t> Packet);
    void Event(nlohmann::json Line);
    // The kernel's time (us since the epoch) at which the bytes now being handled arrived, or
    // nothing: "in" packets carry it as rx_us, which no processing delay shifts.
    void SetArrival(std::optional<int64_t> Us) { ArrivalUs = Us; }

private:
    void Write(nlohmann::json& Line);
    std::ofstream Out;
    std::optional<int64_t> ArrivalUs;
};

std::string ToHex(std::span<const uint8_t> Bytes);
