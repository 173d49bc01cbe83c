#pragma once

// HTTP/1.1 spoken byte by byte over a plain socket, so that a test sends exactly the headers it
// means to (an attacker's forged Host, a foreign Origin, none at all) from the loopback address it
// chooses (127.0.0.2 is another client to the service), and reads exactly what came back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webtest {

struct THttpResponse {
    int Status = 0;
    // Names in lower case, in the order they came.
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    // The first header of that name (in any case), or "".
    std::string Header(std::string_view Name) const;
    // Whether a header of that name came (in any case), even an empty one.
    bool Has(std::string_view Name) const;
    // Every header of that name (in any case), in the order they came.
    std::vector<std::string> All(std::string_view Name) const;
    // Every Set-Cookie's name=value, joined as a Cookie header sends them back ("a=1; b=2").
    std::string Cookies() const;
    // The value of the cookie Name that a Set-Cookie gave, or "".
    std::string Cookie(std::string_view Name) const;
};

// A connection to the service, bound first to From (any 127.x.y.z: each is another client).
// ReceiveBuffer, when not 0, is the socket's SO_RCVBUF, set before it connects: a client that
// never reads then takes in little.
class THttpConnection {
public:
    // From an IPv4 address to 127.0.0.1, or from an IPv6 one to ::1.
    explicit THttpConnection(uint16_t Port, const std::string& From = "127.0.0.1", int ReceiveBuffer = 0);
    ~THttpConnection();
    THttpConnection(const THttpConnection&) = delete;
    THttpConnection& operator=(const THttpConnection&) = delete;

    bool Send(std::string_view Bytes);
    // The next response, its body read by Content-Length, chunks, or to the end of the stream;
    // with HeadOnly the head alone (an event stream's). Nothing if none came whole in Timeout.
    std::optional<THttpResponse> Read(std::chrono::milliseconds Timeout, bool HeadOnly = false);
    // What came after the head of an event stream: waits until Text is among it.
    bool ReadUntil(std::string_view Text, std::chrono::milliseconds Timeout);
    // Whether the service closed the connection (or reset it) within Timeout; what it sent
    // before is dropped.
    bool ClosedWithin(std::chrono::milliseconds Timeout);
    // Waits up to Timeout for more bytes and adds them to Received(); false if none came (then
    // Ended() tells whether the service closed the connection).
    bool ReadMore(std::chrono::milliseconds Timeout);
    // Reads until the service closes the connection or Timeout is up; whether it closed it.
    bool ReadToEnd(std::chrono::milliseconds Timeout);
    // Whether a read saw the end of the stream.
    bool Ended() const { return AtEnd; }
    // What Received() held, taken off it.
    std::string TakeReceived() { return std::exchange(Pending, std::string()); }
    // Bytes waiting in the socket, looked at without taking them (MSG_PEEK).
    std::string Peek();
    const std::string& Received() const { return Pending; }
    int Descriptor() const { return Fd; }

private:
    bool Fill(std::chrono::steady_clock::time_point Deadline);

    int Fd = -1;
    std::string Pending;
    bool AtEnd = false;
};

// The chunks of a chunked body decoded from the front of Raw, which keeps what is not yet whole,
// onto Into; true once the last chunk came.
bool Dechunk(std::string& Raw, std::string& Into);

// A request with the Host the service answers to (127.0.0.1:Port) unless Headers carry one
// ("Host: ..."; a header given as "Host:" alone leaves it out), Content-Length for a body, and
// Connection: close unless the connection is to be kept for the next request.
std::string Request(std::string_view Method, std::string_view Target, uint16_t Port,
                    const std::vector<std::string>& Headers = {}, std::string_view Body = "", bool Close = true);

// One request on a connection of its own from From; throws when no whole response comes.
THttpResponse Exchange(uint16_t Port, const std::string& RequestText, const std::string& From = "127.0.0.1",
                       std::chrono::milliseconds Timeout = std::chrono::seconds(20));

// The value of the form field Name (<input name="Name" value="...">) in a page, or "".
std::string FormField(const std::string& Html, std::string_view Name);

// application/x-www-form-urlencoded.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& Fields);

} // namespace webtest
