#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

// One request as the handler sees it: its method, its path (the query is never read: nothing in a
// URL counts), its headers, its whole body and who sent it.
struct THttpRequest {
    std::string Method;
    std::string Path;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    // The body was longer than the server's limit: it was not kept.
    bool BodyTooLarge = false;
    // The client's address as text ("127.0.0.2", "::1") and the address it reached ours at.
    std::string ClientAddress;
    sockaddr_storage Client{};
    std::string LocalAddress;
    bool Tls = false;

    // The first header of that name, compared without case.
    std::optional<std::string> Header(std::string_view Name) const;
    // One cookie of the Cookie headers.
    std::optional<std::string> Cookie(std::string_view Name) const;
};

struct THttpResponse {
    unsigned Status = 200;
    std::string ContentType;
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Headers;
};

class THttpServer;

// How a handler answers its request, exactly once: Send at once or later, from any thread (the
// connection waits meanwhile, costing no thread), or Stream to keep it open as an event stream.
// A reply dropped without either answers 500.
class TReply {
public:
    struct TSlot;
    explicit TReply(std::shared_ptr<TSlot> Slot) : Slot(std::move(Slot)) {}
    void Send(THttpResponse Response) const;
    // An event stream (text/event-stream): Head's status and headers, then First, then every
    // Broadcast and a heartbeat.
    void Stream(THttpResponse Head, std::string First) const;

private:
    std::shared_ptr<TSlot> Slot;
};

struct THttpSettings {
    // An IPv4 or IPv6 literal and a port (0: a free one).
    std::string Address;
    uint16_t Port = 0;
    // PEM, both or neither.
    std::string TlsCert;
    std::string TlsKey;
    unsigned MaxConnections = 2048;
    // Counted by client: an IPv4 address, or an IPv6 address's /64.
    unsigned MaxConnectionsPerAddress = 256;
};

// The largest request body kept; a longer one is answered 413.
inline constexpr size_t HTTP_BODY_LIMIT = 8 * 1024;
// How often each event stream gets a comment line, so that proxies keep it and a client that is
// gone is found out.
inline constexpr std::chrono::seconds STREAM_HEARTBEAT{15};

// GNU libmicrohttpd's daemon on a listening socket of its own, driven by one loop thread of ours
// (epoll, MHD_run): every handler, content reader and completion runs on that thread, and
// nothing else touches the daemon. Other threads reach it through Post, which wakes the loop.
// The loop also tells the watchdog that it turns (NotifyAlive) at least once a second.
class THttpServer {
public:
    using THandler = std::function<void(const THttpRequest& Request, TReply Reply)>;

    // Binds and listens (raises std::runtime_error saying what failed) but serves nothing yet.
    THttpServer(const THttpSettings& Settings, THandler Handler);
    ~THttpServer();
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // The port really bound.
    uint16_t Port() const { return BoundPort; }
    // Starts the loop thread. Status is asked on it for the text systemd shows (NotifyStatus).
    void Start(std::function<std::string()> Status);
    // Any thread but the loop's: the event streams end, replies still waiting are answered 503,
    // and the loop thread is joined. Twice is fine.
    void Stop();

    // Any thread: Event (a whole "event: ...\n\n" block) to every open event stream. A stream keeps
    // only the newest event it has not started to send, so that one whose client reads slowly
    // costs no more than one event and a heartbeat.
    void Broadcast(std::shared_ptr<const std::string> Event);
    // Any thread: Task on the loop thread, soon.
    void Post(std::function<void()> Task);

    // The loop's own; public for the C callbacks only.
    struct TImpl;

private:
    std::unique_ptr<TImpl> Impl;
    uint16_t BoundPort = 0;
};
