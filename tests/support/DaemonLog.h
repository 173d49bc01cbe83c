#pragma once

#include <chrono>
#include <cstddef>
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
    int64_t TimeUs = 0;  // system clock, as the daemon handled it
    int64_t ArrivalUs = 0; // system clock, as the kernel received its bytes (0: not known)
};

// Every line of the log so far; a line still being written is left out.
std::vector<nlohmann::json> ReadLogLines(const std::string& Path);
// Packets the daemon received, keep-alive probes left out.
std::vector<TLoggedRequest> ReadRequests(const std::string& Path);
// The requests once there are at least Count of them, or those there are after Timeout.
std::vector<TLoggedRequest> WaitForRequests(const std::string& Path, std::size_t Count,
                                            std::chrono::milliseconds Timeout = std::chrono::seconds(20));
// Whether the log notes the event ("connect", "disconnect"), of client Client if it is not 0,
// within Timeout.
bool WaitForEvent(const std::string& Path, const std::string& Event, int Client = 0,
                  std::chrono::milliseconds Timeout = std::chrono::seconds(20));
