/*
 * Reads a log of JSON lines from its beginning on every call and turns the packet entries into
 * TLoggedRequest records. ReadLogLines parses, ReadRequests filters what it returns, and the two
 * waiting functions repeat those reads with a 20 ms pause until they find enough or the deadline
 * passes. No position is kept between calls, so entries from before a call count too.
 */
#include "tests/support/DaemonLog.h"

#include <fstream>
#include <thread>

std::vector<nlohmann::json> ReadLogLines(const std::string& Path)
{
    std::vector<nlohmann::json> Lines;
    std::ifstream In(Path);
    for (std::string Line; std::getline(In, Line);) {
        // getline sets eof when it runs out before a newline, so this last line may be half
        // written and parsing it could throw.
        if (In.eof()) {
            break;
        }
        Lines.push_back(nlohmann::json::parse(Line));
    }
    return Lines;
}

std::vector<TLoggedRequest> ReadRequests(const std::string& Path)
{
    constexpr int PROBE = 128;
    std::vector<TLoggedRequest> Requests;
    for (const auto& Line : ReadLogLines(Path)) {
        // Entries without "dir" must be dropped first: Line is const, so Line["fid"] needs the key
        // to exist.
        if (Line.value("dir", "") != "in" || Line["fid"] == PROBE) {
            continue;
        }
        Requests.push_back({Line["client"], Line["uid_num"], Line["len"], Line["fid"], Line["seq"],
                            Line["response_expected"], Line["err"], Line["payload"], Line["t_us"],
                            Line.value("rx_us", int64_t{0})});
    }
    return Requests;
}

std::vector<TLoggedRequest> WaitForRequests(const std::string& Path, std::size_t Count,
                                            std::chrono::milliseconds Timeout)
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        auto Requests = ReadRequests(Path);
        // The log is read before the clock is checked, so even a zero Timeout gets one read.
        if (Requests.size() >= Count || std::chrono::steady_clock::now() >= Deadline) {
            return Requests;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool WaitForEvent(const std::string& Path, const std::string& Event, int Client, std::chrono::milliseconds Timeout)
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    do {
        for (const auto& Line : ReadLogLines(Path)) {
            if (Line.value("event", "") == Event && (Client == 0 || Line.value("client", 0) == Client)) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < Deadline);
    return false;
}
