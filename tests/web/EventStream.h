#pragma once

// An open GET /events of the service's own page: its answer's head, then each state it tells.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/RawHttp.h"

namespace webtest {

class TEventStream {
public:
    explicit TEventStream(uint16_t Port, const std::vector<std::string>& Headers = {})
        : Connection(Port)
    {
        std::vector<std::string> Lines = {"Accept: text/event-stream"};
        Lines.insert(Lines.end(), Headers.begin(), Headers.end());
        if (!Connection.Send(Request("GET", "/events", Port, Lines, "", false))) {
            throw std::runtime_error("the service closed the connection before taking GET /events");
        }
    }

    // The answer's head, once it came.
    std::optional<THttpResponse> Head(std::chrono::milliseconds Timeout)
    {
        if (!Answer) {
            Answer = Connection.Read(Timeout, true);
        }
        return Answer;
    }

    // The data line of the next "event: state", or nothing within Timeout.
    std::optional<std::string> NextState(std::chrono::milliseconds Timeout)
    {
        const auto Deadline = std::chrono::steady_clock::now() + Timeout;
        if (!Head(Timeout)) {
            return std::nullopt;
        }
        for (;;) {
            Chunks += Connection.TakeReceived();
            Dechunk(Chunks, Text);
            const size_t End = Text.find("\n\n");
            if (End != std::string::npos) {
                const std::string Event = Text.substr(0, End);
                Text.erase(0, End + 2);
                const std::string Prefix = "event: state\ndata: ";
                if (Event.rfind(Prefix, 0) == 0) {
                    return Event.substr(Prefix.size());
                }
                continue;
            }
            if (Connection.Ended() || std::chrono::steady_clock::now() >= Deadline) {
                return std::nullopt;
            }
            Connection.ReadMore(std::chrono::milliseconds(20));
        }
    }

    // The service ended the stream.
    bool Closed() const { return Connection.Ended(); }

private:
    THttpConnection Connection;
    std::optional<THttpResponse> Answer;
    // What came of the body, still chunked, and what of it is decoded.
    std::string Chunks;
    std::string Text;
};

} // namespace webtest
