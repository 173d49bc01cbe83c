#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// One packet that vexasim received, as its --log line describes it.
struct TLoggedRequest {
    int Client = 0;
    uint32_t UID = 0;
    int Length = 0;
    int FunctionID = 0;
    int Sequence = 0;
    bool ResponseExpected = false;
    int ErrorCode = 0;
    std::string Payload; // lower-case hex
    int64_t TimeUs = 0;  // system clock
};

// Every line of the log so far; a line still being written is left out.
std::vector<nlohmann::json> ReadLogLines(const std::string& Path);
// Packets the daemon received, keep-alive probes left out.
std::vector<TLoggedRequest> ReadRequests(const std::string& Path);
