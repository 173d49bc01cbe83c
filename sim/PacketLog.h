#pragma once

#include <cstdint>
#include <fstream>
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

private:
    void Write(nlohmann::json& Line);
    std::ofstream Out;
};

std::string ToHex(std::span<const uint8_t> Bytes);
