#pragma once

// HTTP over a real socket, written and read as bytes, so that a test says exactly which headers a
// request carries and sees exactly which ones the answer carries.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Deadline.h"

namespace webtest {

using std::chrono::milliseconds;

inline std::string LowerCase(std::string Text)
{
    for (char& C : Text) {
        C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    }
    return Text;
}

struct THttpAnswer {
    int Status = 0;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    std::optional<std::string> Header(const std::string& Name) const
    {
        for (const auto& [Key, Value] : Headers) {
            if (LowerCase(Key) == LowerCase(Name)) {
                return Value;
            }
        }
        return std::nullopt;
    }
    std::vector<std::string> All(const std::string& Name) const
    {
        std::vector<std::string> Found;
        for (const auto& [Key, Value] : Headers) {
            if (LowerCase(Key) == LowerCase(Name)) {
                Found.push_back(Value);
            }
        }
        return Found;
    }
};

// A socket bound to From (a loopback address of the test's own) and connected to Port on
// 127.0.0.1; throws when nothing listens.
inline int ConnectFrom(uint16_t Port, const std::string& From)
{
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    inet_pton(AF_INET, From.c_str(), &Local.sin_addr);
    sockaddr_in Remote{};
    Remote.sin_family = AF_INET;
    Remote.sin_port = htons(Port);
    inet_pton(AF_INET, "127.0.0.1", &Remote.sin_addr);
    const int On = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
    if (bind(Fd, reinterpret_cast<sockaddr*>(&Local), sizeof Local) != 0 ||
        connect(Fd, reinterpret_cast<sockaddr*>(&Remote), sizeof Remote) != 0) {
        close(Fd);
        throw std::runtime_error("cannot connect to port " + std::to_string(Port) + " from " + From);
    }
    return Fd;
}

inline void WriteAll(int Fd, const std::string& Bytes)
{
    size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t Written = send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
        if (Written <= 0) {
            throw std::runtime_error("the service closed the connection while the request was sent");
        }
        Done += static_cast<size_t>(Written);
    }
}

// Reads whatever comes within Timeout; false at the end of the stream.
inline bool ReadSome(int Fd, std::string& Into, milliseconds Timeout)
{
    pollfd Watched{Fd, POLLIN, 0};
    if (poll(&Watched, 1, static_cast<int>(Timeout.count())) <= 0) {
        return true;
    }
    char Buffer[16384];
    const ssize_t Got = recv(Fd, Buffer, sizeof Buffer, 0);
    if (Got <= 0) {
        return false;
    }
    Into.append(Buffer, static_cast<size_t>(Got));
    return true;
}

// The chunks of a chunked body decoded from the front of Raw (which keeps what is not yet whole);
// true once the last chunk came.
inline bool Dechunk(std::string& Raw, std::string& Into)
{
    for (;;) {
        const size_t LineEnd = Raw.find("\r\n");
        if (LineEnd == std::string::npos) {
            return false;
        }
        const size_t Size = std::stoul(Raw.substr(0, LineEnd), nullptr, 16);
        if (Raw.size() < LineEnd + 2 + Size + 2) {
            return false;
        }
        Into += Raw.substr(LineEnd + 2, Size);
        Raw.erase(0, LineEnd + 2 + Size + 2);
        if (Size == 0) {
            return true;
        }
    }
}

// The status line and headers at the front of Raw, taken off it; nothing while they are not whole.
inline std::optional<THttpAnswer> TakeHead(std::string& Raw)
{
    const size_t End = Raw.find("\r\n\r\n");
    if (End == std::string::npos) {
        return std::nullopt;
    }
    THttpAnswer Answer;
    const std::string Head = Raw.substr(0, End + 2);
    Raw.erase(0, End + 4);
    size_t At = Head.find("\r\n");
    const std::string StatusLine = Head.substr(0, At);
    Answer.Status = std::stoi(StatusLine.substr(StatusLine.find(' ') + 1, 3));
    At += 2;
    while (At < Head.size()) {
        const size_t LineEnd = Head.find("\r\n", At);
        const std::string Line = Head.substr(At, LineEnd - At);
        const size_t Colon = Line.find(':');
        std::string Value = Line.substr(Colon + 1);
        while (!Value.empty() && Value.front() == ' ') {
            Value.erase(0, 1);
        }
        Answer.Headers.emplace_back(Line.substr(0, Colon), Value);
        At = LineEnd + 2;
    }
    return Answer;
}

// Sends Request as it is and reads the answer to its end (the requests say Connection: close).
inline THttpAnswer Exchange(uint16_t Port, const std::string& Request, const std::string& From = "127.0.0.1",
                            milliseconds Timeout = milliseconds(30000))
{
    const int Fd = ConnectFrom(Port, From);
    std::string Raw;
    try {
        WriteAll(Fd, Request);
        const auto Deadline = std::chrono::steady_clock::now() + Timeout;
        while (std::chrono::steady_clock::now() < Deadline && ReadSome(Fd, Raw, milliseconds(100))) {
        }
    } catch (...) {
        close(Fd);
        throw;
    }
    close(Fd);
    std::optional<THttpAnswer> Answer = TakeHead(Raw);
    if (!Answer) {
        throw std::runtime_error("no whole answer came: '" + Raw + "'");
    }
    if (LowerCase(Answer->Header("Transfer-Encoding").value_or("")) == "chunked") {
        Dechunk(Raw, Answer->Body);
    } else {
        Answer->Body = Raw;
    }
    return *Answer;
}

struct TRequest {
    std::string Method = "GET";
    std::string Path = "/";
    // Whole header lines ("Origin: http://x"); a Host line here replaces the service's own.
    std::vector<std::string> Headers;
    std::string Body;
};

// The request's bytes, with Host 127.0.0.1:Port unless it gives one, its Content-Length, and
// Connection: close.
inline std::string RawRequest(const TRequest& Request, uint16_t Port)
{
    std::string Raw = Request.Method + " " + Request.Path + " HTTP/1.1\r\n";
    bool Host = false;
    for (const auto& Line : Request.Headers) {
        Host = Host || LowerCase(Line.substr(0, 5)) == "host:";
        Raw += Line + "\r\n";
    }
    if (!Host) {
        Raw += "Host: 127.0.0.1:" + std::to_string(Port) + "\r\n";
    }
    if (!Request.Body.empty() || Request.Method == "POST") {
        Raw += "Content-Length: " + std::to_string(Request.Body.size()) + "\r\n";
    }
    return Raw + "Connection: close\r\n\r\n" + Request.Body;
}

// An open GET /events: its answer's head, then each event as it comes.
class TEventStream {
public:
    TEventStream(uint16_t Port, const std::vector<std::string>& Headers = {})
        : Fd(ConnectFrom(Port, "127.0.0.1"))
    {
        std::string Raw = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port) + "\r\nAccept: text/event-stream\r\n";
        for (const auto& Line : Headers) {
            Raw += Line + "\r\n";
        }
        WriteAll(Fd, Raw + "\r\n");
    }
    ~TEventStream() { close(Fd); }
    TEventStream(const TEventStream&) = delete;
    TEventStream& operator=(const TEventStream&) = delete;

    // The answer's head, once it came.
    std::optional<THttpAnswer> Head(milliseconds Timeout)
    {
        const auto Deadline = std::chrono::steady_clock::now() + Timeout;
        while (!Answer && std::chrono::steady_clock::now() < Deadline) {
            if (!ReadSome(Fd, Raw, milliseconds(50))) {
                Ended = true;
            }
            Answer = TakeHead(Raw);
            if (Ended) {
                break;
            }
        }
        return Answer;
    }

    // The data line of the next "event: state", or nothing within Timeout.
    std::optional<std::string> NextState(milliseconds Timeout)
    {
        const auto Deadline = std::chrono::steady_clock::now() + Timeout;
        if (!Head(Timeout)) {
            return std::nullopt;
        }
        for (;;) {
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
            if (Ended || std::chrono::steady_clock::now() >= Deadline) {
                return std::nullopt;
            }
            if (!ReadSome(Fd, Raw, milliseconds(20))) {
                Ended = true;
            }
            Dechunk(Raw, Text);
        }
    }

    // The service ended the stream.
    bool Closed() const { return Ended; }

private:
    int Fd = -1;
    std::string Raw;
    std::string Text;
    std::optional<THttpAnswer> Answer;
    bool Ended = false;
};

} // namespace webtest
