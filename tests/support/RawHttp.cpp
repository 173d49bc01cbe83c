/*
 * Speaks HTTP/1.x over a plain loopback socket, so that a test controls the bytes it sends and
 * sees the ones that come back. Request builds the text, THttpConnection sends it and gathers what
 * arrives in Pending, and Read cuts one response from the front of that buffer. Bytes after a
 * response of known length stay there for the next Read. Fill is where Pending grows; it sets
 * AtEnd when the stream ends or fails, which tells that case from a time-out. Exchange runs one
 * request on a connection of its own, and the form helpers at the end read and write form fields.
 */
#include "tests/support/RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "tests/support/Deadline.h"

namespace webtest {

namespace {

std::string Lower(std::string Text)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char may hold.
    std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char C) { return std::tolower(C); });
    return Text;
}

std::string Trim(std::string_view Text)
{
    const size_t First = Text.find_first_not_of(" \t");
    // Without this return, a blank text would make substr throw.
    if (First == std::string_view::npos) {
        return "";
    }
    return std::string(Text.substr(First, Text.find_last_not_of(" \t\r") - First + 1));
}

// The head of a response in Text, or nothing while it is incomplete; HeadLength is its size.
std::optional<THttpResponse> ParseHead(const std::string& Text, size_t& HeadLength)
{
    const size_t End = Text.find("\r\n\r\n");
    if (End == std::string::npos) {
        return std::nullopt;
    }
    // Counts the blank line too, so the body starts at this offset.
    HeadLength = End + 4;
    THttpResponse Response;
    size_t LineEnd = Text.find("\r\n");
    const std::string StatusLine = Text.substr(0, LineEnd);
    // Twelve characters reach just to the end of the status code: in "HTTP/1.1 200" the code
    // stands at offsets 9 to 11.
    if (StatusLine.rfind("HTTP/1.", 0) != 0 || StatusLine.size() < 12) {
        throw std::runtime_error("not an HTTP response: " + StatusLine);
    }
    Response.Status = std::stoi(StatusLine.substr(9, 3));
    // LineEnd is the line break before the next header. The last header's own break is the one at
    // End, which stops the loop; a head without headers starts there and skips it.
    while (LineEnd < End) {
        const size_t Next = Text.find("\r\n", LineEnd + 2);
        const std::string Line = Text.substr(LineEnd + 2, Next - LineEnd - 2);
        const size_t Colon = Line.find(':');
        if (Colon != std::string::npos) {
            // Names are stored in lower case, which the lookups rely on. Repeated headers stay
            // separate entries, in the order they came.
            Response.Headers.emplace_back(Lower(Line.substr(0, Colon)), Trim(Line.substr(Colon + 1)));
        }
        LineEnd = Next;
    }
    return Response;
}

} // namespace

// The first value when the header is repeated. An absent header and an empty one both give ""; Has
// tells them apart.
std::string THttpResponse::Header(std::string_view Name) const
{
    const std::vector<std::string> Found = All(Name);
    return Found.empty() ? "" : Found.front();
}

bool THttpResponse::Has(std::string_view Name) const
{
    return !All(Name).empty();
}

std::vector<std::string> THttpResponse::All(std::string_view Name) const
{
    const std::string Wanted = Lower(std::string(Name));
    std::vector<std::string> Found;
    for (const auto& [Key, Value] : Headers) {
        if (Key == Wanted) {
            Found.push_back(Value);
        }
    }
    return Found;
}

std::string THttpResponse::Cookies() const
{
    std::string Joined;
    for (const auto& [Key, Value] : Headers) {
        if (Key == "set-cookie") {
            // Keeps the name=value pair and drops the attributes: "a=1; Path=/" and "b=2; Secure"
            // become "a=1; b=2", ready for a Cookie request header.
            Joined += (Joined.empty() ? "" : "; ") + Value.substr(0, Value.find(';'));
        }
    }
    return Joined;
}

std::string THttpResponse::Cookie(std::string_view Name) const
{
    for (const auto& [Key, Value] : Headers) {
        // The "=" belongs to the prefix, so that asking for "id" does not find "id2=x". Unlike
        // header names, the cookie's name is compared with its case.
        if (Key == "set-cookie" && Value.rfind(std::string(Name) + "=", 0) == 0) {
            const std::string Pair = Value.substr(0, Value.find(';'));
            return Pair.substr(Name.size() + 1);
        }
    }
    return "";
}

// Connects to Port on loopback with From as the source address, so that a test can appear as
// different clients. A colon in From selects IPv6 and ::1; otherwise it is IPv4 and 127.0.0.1.
THttpConnection::THttpConnection(uint16_t Port, const std::string& From, int ReceiveBuffer)
{
    const bool V6 = From.find(':') != std::string::npos;
    Fd = socket(V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    const int One = 1;
    // Small writes leave at once instead of waiting to be joined with later ones.
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    if (ReceiveBuffer > 0) {
        // Set before connect, because the handshake settles how far the TCP window can scale.
        setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &ReceiveBuffer, sizeof ReceiveBuffer);
    }
    // Zeroed, so the local port is 0 and the kernel picks a free one.
    sockaddr_storage Local{};
    sockaddr_storage Remote{};
    socklen_t Length = 0;
    if (V6) {
        auto& Here = reinterpret_cast<sockaddr_in6&>(Local);
        auto& There = reinterpret_cast<sockaddr_in6&>(Remote);
        Here.sin6_family = There.sin6_family = AF_INET6;
        inet_pton(AF_INET6, From.c_str(), &Here.sin6_addr);
        There.sin6_port = htons(Port);
        There.sin6_addr = in6addr_loopback;
        Length = sizeof(sockaddr_in6);
    } else {
        auto& Here = reinterpret_cast<sockaddr_in&>(Local);
        auto& There = reinterpret_cast<sockaddr_in&>(Remote);
        Here.sin_family = There.sin_family = AF_INET;
        inet_pton(AF_INET, From.c_str(), &Here.sin_addr);
        There.sin_port = htons(Port);
        There.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Length = sizeof(sockaddr_in);
    }
    if (bind(Fd, reinterpret_cast<sockaddr*>(&Local), Length) != 0 ||
        connect(Fd, reinterpret_cast<sockaddr*>(&Remote), Length) != 0) {
        // close may change errno, so it is saved first. The descriptor is closed here because the
        // destructor does not run when a constructor throws.
        const int Error = errno;
        close(Fd);
        throw std::runtime_error("cannot connect from " + From + " to port " + std::to_string(Port) + ": " +
                                 std::strerror(Error));
    }
}

THttpConnection::~THttpConnection()
{
    if (Fd >= 0) {
        close(Fd);
    }
}

// False can come after part of Bytes has gone out. An interrupted send is tried again with what is
// left.
bool THttpConnection::Send(std::string_view Bytes)
{
    while (!Bytes.empty()) {
        const ssize_t Sent = send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
        if (Sent < 0 && errno == EINTR) {
            continue;
        }
        if (Sent <= 0) {
            return false;
        }
        Bytes.remove_prefix(static_cast<size_t>(Sent));
    }
    return true;
}

// Waits for one read's worth of bytes. After false, AtEnd tells whether the stream is over; a wait
// that ran out leaves it unchanged.
bool THttpConnection::Fill(std::chrono::steady_clock::time_point Deadline)
{
    pollfd Ready{Fd, POLLIN, 0};
    if (poll(&Ready, 1, RemainingMs(Deadline)) <= 0) {
        return false;
    }
    char Buffer[16384];
    const ssize_t Got = recv(Fd, Buffer, sizeof Buffer, 0);
    if (Got <= 0) {
        AtEnd = true;
        return false;
    }
    Pending.append(Buffer, static_cast<size_t>(Got));
    return true;
}

bool THttpConnection::ReadMore(std::chrono::milliseconds Timeout)
{
    return Fill(std::chrono::steady_clock::now() + Timeout);
}

bool THttpConnection::ReadToEnd(std::chrono::milliseconds Timeout)
{
    // One deadline covers all the reads, so a peer that trickles bytes cannot stretch the wait.
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (Fill(Deadline)) {
    }
    return AtEnd;
}

// Moves whole chunks from Raw to Into and returns true after the zero-sized one. When it returns
// false, Raw starts at a chunk not yet complete, so the caller appends more bytes and calls again
// with the same two strings.
bool Dechunk(std::string& Raw, std::string& Into)
{
    for (;;) {
        const size_t LineEnd = Raw.find("\r\n");
        if (LineEnd == std::string::npos) {
            return false;
        }
        // The size is hexadecimal, and parsing stops at the first other character, such as the ";"
        // of a chunk extension.
        const size_t Size = std::stoul(Raw.substr(0, LineEnd), nullptr, 16);
        // Size line, data and both line breaks must be there. For "5\r\nhello\r\n" that is 1 + 2 +
        // 5 + 2 = 10 bytes.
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

// After the head, the body's extent is chosen in order: none for HeadOnly, Content-Length, chunked
// coding, none by status, and last the end of the stream. Timeout covers head and body together.
std::optional<THttpResponse> THttpConnection::Read(std::chrono::milliseconds Timeout, bool HeadOnly)
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    size_t HeadLength = 0;
    std::optional<THttpResponse> Response;
    // The head is parsed anew from the start of Pending after each read, and nothing is removed
    // until it is complete.
    while (!(Response = ParseHead(Pending, HeadLength))) {
        if (!Fill(Deadline)) {
            return std::nullopt;
        }
    }
    // An answer to HEAD may carry a Content-Length with no body behind it; without this branch
    // Read would wait for bytes that do not come.
    if (HeadOnly) {
        Pending.erase(0, HeadLength);
        return Response;
    }
    if (const std::string Length = Response->Header("content-length"); !Length.empty()) {
        const size_t Size = std::stoul(Length);
        // If time runs out here, head and partial body are still in Pending.
        while (Pending.size() < HeadLength + Size) {
            if (!Fill(Deadline)) {
                return std::nullopt;
            }
        }
        Response->Body = Pending.substr(HeadLength, Size);
        Pending.erase(0, HeadLength + Size);
        return Response;
    }
    if (Lower(Response->Header("transfer-encoding")).find("chunked") != std::string::npos) {
        // The head has to go first, since Dechunk expects a size line at the very start.
        Pending.erase(0, HeadLength);
        while (!Dechunk(Pending, Response->Body)) {
            if (!Fill(Deadline)) {
                return std::nullopt;
            }
        }
        return Response;
    }
    // 204, 304 and answers to HEAD have no body; any other without a length ends with the stream.
    if (Response->Status == 204 || Response->Status == 304 || Response->Status / 100 == 1) {
        Pending.erase(0, HeadLength);
        return Response;
    }
    while (Fill(Deadline)) {
    }
    Response->Body = Pending.substr(HeadLength);
    Pending.clear();
    return Response;
}

// The text found is not consumed: it stays in Pending, and a second call for it returns at once.
bool THttpConnection::ReadUntil(std::string_view Text, std::chrono::milliseconds Timeout)
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (Pending.find(Text) == std::string::npos) {
        if (!Fill(Deadline)) {
            return false;
        }
    }
    return true;
}

bool THttpConnection::ClosedWithin(std::chrono::milliseconds Timeout)
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    const size_t Kept = Pending.size();
    while (Fill(Deadline)) {
        // Drops what has just arrived but keeps what was buffered before the call, so a later Read
        // still finds it.
        Pending.resize(Kept);
    }
    return AtEnd;
}

// Shows up to 4096 bytes waiting in the socket, without blocking and without taking them; the next
// Fill receives them again. Bytes already in Pending are not included.
std::string THttpConnection::Peek()
{
    char Buffer[4096];
    const ssize_t Got = recv(Fd, Buffer, sizeof Buffer, MSG_PEEK | MSG_DONTWAIT);
    return Got > 0 ? std::string(Buffer, static_cast<size_t>(Got)) : std::string();
}

std::string Request(std::string_view Method, std::string_view Target, uint16_t Port,
                    const std::vector<std::string>& Headers, std::string_view Body, bool Close)
{
    std::string Text = std::string(Method) + " " + std::string(Target) + " HTTP/1.1\r\n";
    // A caller's own Host header, in any case, replaces the default one.
    const bool HostGiven = std::any_of(Headers.begin(), Headers.end(),
                                       [](const std::string& Header) { return Lower(Header).rfind("host:", 0) == 0; });
    if (!HostGiven) {
        Text += "Host: 127.0.0.1:" + std::to_string(Port) + "\r\n";
    }
    for (const std::string& Header : Headers) {
        // A bare "host:" counts as given above and is left out here, which produces a request with
        // no Host header at all.
        if (Lower(Header) != "host:") {
            Text += Header + "\r\n";
        }
    }
    // A POST with an empty body still states a length of 0.
    if (!Body.empty() || Method == "POST") {
        Text += "Content-Length: " + std::to_string(Body.size()) + "\r\n";
    }
    Text += Close ? "Connection: close\r\n\r\n" : "\r\n";
    Text += Body;
    return Text;
}

// Opens a new connection for each call and closes it on return. Failures throw, so a caller that
// gets a response has a complete head.
THttpResponse Exchange(uint16_t Port, const std::string& RequestText, const std::string& From,
                       std::chrono::milliseconds Timeout)
{
    THttpConnection Connection(Port, From);
    if (!Connection.Send(RequestText)) {
        throw std::runtime_error("the service closed the connection before taking the request");
    }
    auto Response = Connection.Read(Timeout);
    if (!Response) {
        // The message quotes just the request's first line and at most 200 received bytes.
        throw std::runtime_error("no whole response within " + std::to_string(Timeout.count()) + " ms to:\n" +
                                 RequestText.substr(0, RequestText.find("\r\n")) + "\ngot: " +
                                 Connection.Received().substr(0, 200));
    }
    return *Response;
}

// Returns the value of the first input tag that has both this name and a quoted value, or "". The
// two attributes are searched separately, so their order in the tag does not matter. The value
// comes back as written in the HTML, with entities left undecoded.
std::string FormField(const std::string& Html, std::string_view Name)
{
    const std::regex Input("<input[^>]*>", std::regex::icase);
    const std::regex NameAttribute(std::string("\\bname=\"") + std::string(Name) + "\"", std::regex::icase);
    const std::regex ValueAttribute("\\bvalue=\"([^\"]*)\"", std::regex::icase);
    for (auto It = std::sregex_iterator(Html.begin(), Html.end(), Input); It != std::sregex_iterator(); ++It) {
        const std::string Tag = It->str();
        std::smatch Value;
        if (std::regex_search(Tag, NameAttribute) && std::regex_search(Tag, Value, ValueAttribute)) {
            return Value[1];
        }
    }
    return "";
}

// Joins the fields as name=value pairs with "&". For example, the name "a b" with the value "c&d"
// gives "a+b=c%26d".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& Fields)
{
    std::string Out;
    for (const auto& [Name, Value] : Fields) {
        if (!Out.empty()) {
            Out += '&';
        }
        for (const std::string* Part : {&Name, &Value}) {
            // Unsigned, because isalnum and the table index below both need a value that is not
            // negative for bytes above 127.
            for (const unsigned char C : *Part) {
                if (std::isalnum(C) || C == '-' || C == '_' || C == '.' || C == '~') {
                    Out += static_cast<char>(C);
                } else if (C == ' ') {
                    Out += '+';
                } else {
                    static const char Hex[] = "0123456789ABCDEF";
                    Out += '%';
                    Out += Hex[C >> 4];
                    Out += Hex[C & 15];
                }
            }
            // Part points at the loop's own Name or Value, so comparing addresses finds the name
            // even when both texts are equal.
            if (Part == &Name) {
                Out += '=';
            }
        }
    }
    return Out;
}

} // namespace webtest
