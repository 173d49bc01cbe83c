#include "web/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "notify/ServiceLog.h"
#include "notify/ServiceNotify.h"
#include "web/AsciiLower.h"
#include "web/ClientKey.h"

namespace {

using Clock = std::chrono::steady_clock;

// libmicrohttpd leaves every limit off by default; each is set where the daemon starts, below.
// A client that sends nothing for this long is dropped: headers trickled byte by byte cannot
// hold a connection for longer (suspended connections, the event streams and the presses that
// wait, do not time out: see THttpServer).
constexpr unsigned CONNECTION_TIMEOUT_S = 10;
// The time-out counts silence only: a client that sends a byte every few seconds would hold its
// connection for ever, and enough of them every connection there is. So each request must come
// in whole (its head, and its body of at most HTTP_BODY_LIMIT) within this, counted from the
// connection's start (a TLS handshake included) or from the end of its previous request; the
// loop cuts the connections that are late. A phone on a poor link sends a request in well under
// a second, a few TCP retransmissions included; 15 s is far beyond that, and keeps what a slot
// costs an attacker who reconnects at one new connection per slot every 15 s.
constexpr std::chrono::seconds REQUEST_DEADLINE{15};
// At most one line a minute says how many connections the deadline cut.
constexpr std::chrono::minutes CUT_LOG_INTERVAL{1};
// Each connection's own memory: its request line and headers, and the buffers its response is
// written through. Headers beyond it are answered 431 by the library.
constexpr size_t CONNECTION_MEMORY = 16 * 1024;
// Connections the kernel holds before they are accepted.
constexpr int LISTEN_BACKLOG = 64;
// An event stream's output not yet sent: one event and the heartbeats behind it. A client that
// does not read is dropped long before (a whole heartbeat interval without taking anything).
constexpr size_t STREAM_OUTPUT_LIMIT = 64 * 1024;
// Under systemd the loop turns at least this often, for the watchdog; elsewhere it sleeps until
// the library or a heartbeat needs it, so that an idle service takes no CPU between heartbeats.
constexpr std::chrono::milliseconds LOOP_TURN{1000};
// libmicrohttpd's own messages (a client's malformed request, a failed send): this many a minute
// at most, so that a flood of bad requests cannot flood the journal.
constexpr unsigned LIBRARY_MESSAGES_PER_MINUTE = 20;
// How long the stop gives the answers it made to go out.
constexpr std::chrono::milliseconds STOP_FLUSH{300};

const char* const HEARTBEAT = ": heartbeat\n\n";

std::string AddressText(const sockaddr* Address)
{
    char Text[INET6_ADDRSTRLEN] = "";
    if (Address == nullptr) {
        return "";
    }
    if (Address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(Address)->sin_addr, Text, sizeof Text);
    } else if (Address->sa_family == AF_INET6) {
        const auto* V6 = reinterpret_cast<const sockaddr_in6*>(Address);
        if (IN6_IS_ADDR_V4MAPPED(&V6->sin6_addr)) {
            inet_ntop(AF_INET, &V6->sin6_addr.s6_addr[12], Text, sizeof Text);
        } else {
            inet_ntop(AF_INET6, &V6->sin6_addr, Text, sizeof Text);
        }
    }
    return Text;
}

std::string SystemError(const std::string& What)
{
    return What + ": " + std::strerror(errno);
}

} // namespace

std::optional<std::string> THttpRequest::Header(std::string_view Name) const
{
    const std::string Wanted = Lower(Name);
    for (const auto& [Key, Value] : Headers) {
        if (Lower(Key) == Wanted) {
            return Value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> THttpRequest::Cookie(std::string_view Name) const
{
    for (const auto& [Key, Value] : Headers) {
        if (Lower(Key) != "cookie") {
            continue;
        }
        size_t At = 0;
        while (At < Value.size()) {
            size_t End = Value.find(';', At);
            if (End == std::string::npos) {
                End = Value.size();
            }
            std::string_view Pair(Value.data() + At, End - At);
            while (!Pair.empty() && Pair.front() == ' ') {
                Pair.remove_prefix(1);
            }
            const size_t Equals = Pair.find('=');
            if (Equals != std::string_view::npos && Pair.substr(0, Equals) == Name) {
                std::string_view Found = Pair.substr(Equals + 1);
                while (!Found.empty() && Found.back() == ' ') {
                    Found.remove_suffix(1);
                }
                return std::string(Found);
            }
            At = End + 1;
        }
    }
    return std::nullopt;
}

// What other threads hand the loop: tasks, taken in the order they came; none once the loop ended.
struct TPoster {
    std::mutex Mutex;
    std::vector<std::function<void()>> Tasks;
    bool Closed = false;
    int WakeFd = -1;

    bool Post(std::function<void()> Task)
    {
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            if (Closed) {
                return false;
            }
            Tasks.push_back(std::move(Task));
        }
        const uint64_t One = 1;
        // A counter that is already non-zero wakes the loop as well; a failed write leaves it so.
        [[maybe_unused]] const ssize_t Written = write(WakeFd, &One, sizeof One);
        return true;
    }
};

// One request's answer, between its handler and the loop. Everything but Answered is the loop
// thread's.
struct TReply::TSlot {
    std::shared_ptr<TPoster> Poster;
    THttpServer::TImpl* Server = nullptr;
    std::thread::id LoopThread;
    std::atomic<bool> Answered{false};
    // Cleared when the library is done with the connection.
    MHD_Connection* Connection = nullptr;
    bool InHandler = false;
    bool Handled = false;
    bool Suspended = false;
    std::optional<THttpResponse> Response;
    bool IsStream = false;
    std::string First;
};

// An open event stream; the loop thread's, freed by the library through StreamEnded.
struct TStream {
    THttpServer::TImpl* Server = nullptr;
    MHD_Connection* Connection = nullptr;
    // Bytes not yet handed to the library, from Offset on; then the newest event not yet started.
    std::string Out;
    size_t Offset = 0;
    std::shared_ptr<const std::string> Next;
    bool Suspended = false;
    bool Dead = false;
    // The service stops: the stream ends as a stream does.
    bool Ending = false;
    // Bytes handed to the library, in all and at the last heartbeat.
    uint64_t Taken = 0;
    uint64_t TakenAtBeat = 0;
};

struct TRequestContext {
    THttpRequest Request;
    std::shared_ptr<TReply::TSlot> Slot;
};

// One connection the library holds, from its start to its close (the loop thread's). Due: when its
// request must have come in whole, while it has not.
struct TPeer {
    MHD_Connection* Connection = nullptr;
    std::optional<Clock::time_point> Due;
    std::list<TPeer>::iterator At;
    // Its client's key (ClientKey) in OpenPerClient.
    std::string Client;
};

struct THttpServer::TImpl {
    THttpSettings Settings;
    THandler Handler;
    MHD_Daemon* Daemon = nullptr;
    int ListenFd = -1;
    int EpollFd = -1;
    std::shared_ptr<TPoster> Poster = std::make_shared<TPoster>();
    std::atomic<bool> Stopping{false};
    // The loop thread's: the stop has begun; nothing is suspended any more.
    bool Closing = false;
    std::thread Thread;
    std::thread::id LoopThread;
    std::function<std::string()> Status;

    // The loop thread's.
    std::set<TStream*> Streams;
    std::set<TReply::TSlot*> Waiting;
    // Every connection the library holds, and those whose request is due, soonest first.
    std::list<TPeer> Peers;
    std::set<std::pair<Clock::time_point, TPeer*>> Due;
    // Connections open by client (an IPv4 address, an IPv6 /64): the library's own limit counts
    // exact addresses, and an IPv6 host can take any number of addresses in its /64.
    std::map<std::string, unsigned> OpenPerClient;
    size_t CutCount = 0;
    Clock::time_point NextCutLog;
    Clock::time_point NextBeat;
    std::string Beat = HEARTBEAT;
    // The library's messages of the current minute.
    std::mutex LogMutex;
    Clock::time_point LogMinute;
    unsigned LogCount = 0;

    void Run();
    void RunTasks();
    void Heartbeat();
    void Drop(TStream* Stream);
    void Resume(TStream* Stream);
    void Deliver(const std::shared_ptr<TReply::TSlot>& Slot);
    void EndAll();
    MHD_Result Queue(MHD_Connection* Connection, TReply::TSlot& Slot);
    MHD_Result QueueStream(MHD_Connection* Connection, TReply::TSlot& Slot);
    void LibraryMessage(const char* Format, va_list Arguments);
    void Await(TPeer& Peer);
    void Arrived(TPeer& Peer);
    void CutLate();
    static TPeer* PeerOf(MHD_Connection* Connection);

    static MHD_Result Access(void* Cls, MHD_Connection* Connection, const char* Url, const char* Method,
                             const char* Version, const char* Upload, size_t* UploadSize, void** ConCls);
    static void Completed(void* Cls, MHD_Connection* Connection, void** ConCls, MHD_RequestTerminationCode Code);
    static void Connected(void* Cls, MHD_Connection* Connection, void** SocketContext,
                          MHD_ConnectionNotificationCode Code);
    static MHD_Result MayConnect(void* Cls, const sockaddr* Address, socklen_t Length);
    static ssize_t ReadStream(void* Cls, uint64_t Position, char* Buffer, size_t Max);
    static void StreamEnded(void* Cls);
    static void Logger(void* Cls, const char* Format, va_list Arguments);
};

void TReply::Send(THttpResponse Response) const
{
    if (Slot->Answered.exchange(true)) {
        return;
    }
    if (std::this_thread::get_id() == Slot->LoopThread) {
        // Within the handler the connection is not suspended yet: the handler's caller queues it.
        Slot->Response = std::move(Response);
        if (!Slot->InHandler) {
            Slot->Server->Deliver(Slot);
        }
        return;
    }
    std::shared_ptr<TSlot> Held = Slot;
    Slot->Poster->Post([Held, Response = std::move(Response)]() mutable {
        Held->Response = std::move(Response);
        Held->Server->Deliver(Held);
    });
}

void TReply::Stream(THttpResponse Head, std::string First) const
{
    if (Slot->Answered.exchange(true)) {
        return;
    }
    std::shared_ptr<TSlot> Held = Slot;
    auto Open = [Held, Head = std::move(Head), First = std::move(First)]() mutable {
        Held->Response = std::move(Head);
        Held->IsStream = true;
        Held->First = std::move(First);
    };
    if (std::this_thread::get_id() == Slot->LoopThread) {
        Open();
        if (!Slot->InHandler) {
            Slot->Server->Deliver(Slot);
        }
        return;
    }
    Slot->Poster->Post([Held, Open = std::move(Open)]() mutable {
        Open();
        Held->Server->Deliver(Held);
    });
}

THttpServer::THttpServer(const THttpSettings& Settings, THandler Handler) : Impl(std::make_unique<TImpl>())
{
    Impl->Settings = Settings;
    Impl->Handler = std::move(Handler);

    sockaddr_storage Address{};
    socklen_t Length = 0;
    int Family = AF_INET;
    auto* V4 = reinterpret_cast<sockaddr_in*>(&Address);
    auto* V6 = reinterpret_cast<sockaddr_in6*>(&Address);
    if (inet_pton(AF_INET, Settings.Address.c_str(), &V4->sin_addr) == 1) {
        V4->sin_family = AF_INET;
        V4->sin_port = htons(Settings.Port);
        Length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, Settings.Address.c_str(), &V6->sin6_addr) == 1) {
        Family = AF_INET6;
        V6->sin6_family = AF_INET6;
        V6->sin6_port = htons(Settings.Port);
        Length = sizeof(sockaddr_in6);
    } else {
        throw std::runtime_error("cannot listen at '" + Settings.Address + "': not an IP address");
    }
    const std::string Where = (Family == AF_INET6 ? "[" + Settings.Address + "]" : Settings.Address) + ":" +
                              std::to_string(Settings.Port);
    Impl->ListenFd = socket(Family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Impl->ListenFd < 0) {
        throw std::runtime_error(SystemError("cannot make a socket to listen at " + Where));
    }
    const int On = 1;
    const int Off = 0;
    // "::" takes IPv4 clients too; a given IPv6 address only its own.
    const bool Any6 = Family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&V6->sin6_addr);
    if (setsockopt(Impl->ListenFd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On) != 0 ||
        (Family == AF_INET6 &&
         setsockopt(Impl->ListenFd, IPPROTO_IPV6, IPV6_V6ONLY, Any6 ? &Off : &On, sizeof On) != 0)) {
        const std::string Error = SystemError("cannot set up the socket to listen at " + Where);
        close(Impl->ListenFd);
        throw std::runtime_error(Error);
    }
    if (bind(Impl->ListenFd, reinterpret_cast<sockaddr*>(&Address), Length) != 0 ||
        listen(Impl->ListenFd, LISTEN_BACKLOG) != 0) {
        const std::string Error = SystemError("cannot listen at " + Where);
        close(Impl->ListenFd);
        throw std::runtime_error(Error);
    }
    sockaddr_storage Bound{};
    socklen_t BoundLength = sizeof Bound;
    if (getsockname(Impl->ListenFd, reinterpret_cast<sockaddr*>(&Bound), &BoundLength) != 0) {
        const std::string Error = SystemError("cannot read the port bound at " + Where);
        close(Impl->ListenFd);
        throw std::runtime_error(Error);
    }
    BoundPort = ntohs(Family == AF_INET ? reinterpret_cast<sockaddr_in*>(&Bound)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&Bound)->sin6_port);

    Impl->Poster->WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (Impl->Poster->WakeFd < 0) {
        const std::string Error = SystemError("cannot make the HTTP loop's wake event");
        close(Impl->ListenFd);
        throw std::runtime_error(Error);
    }

    const bool Tls = !Settings.TlsCert.empty();
    if (Tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        close(Impl->ListenFd);
        close(Impl->Poster->WakeFd);
        throw std::runtime_error("this libmicrohttpd was built without TLS: --tls-cert cannot be used");
    }
    // External polling (no thread of the library's), epoll, and suspended connections for the
    // replies that wait for a press and for the event streams.
    unsigned Flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (Family == AF_INET6) {
        Flags |= MHD_USE_IPv6;
    }
    if (Tls) {
        Flags |= MHD_USE_TLS;
    }
    std::vector<MHD_OptionItem> Options = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&TImpl::Logger), Impl.get()},
        {MHD_OPTION_LISTEN_SOCKET, Impl->ListenFd, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_S, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, Settings.MaxConnections, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(CONNECTION_MEMORY), nullptr},
        // Requests the standard does not allow (a space before a header's colon, a bare LF) are
        // refused rather than guessed at.
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
        // The program ignores SIGPIPE (main), and the library writes with MSG_NOSIGNAL.
        {MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&TImpl::Completed), Impl.get()},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&TImpl::Connected), Impl.get()},
    };
    if (Tls) {
        Options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(Impl->Settings.TlsCert.c_str())});
        Options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(Impl->Settings.TlsKey.c_str())});
    }
    Options.push_back({MHD_OPTION_END, 0, nullptr});
    // The limit per client in MayConnect.
    Impl->Daemon = MHD_start_daemon(Flags, 0, &TImpl::MayConnect, Impl.get(), &TImpl::Access, Impl.get(), MHD_OPTION_ARRAY,
                                    Options.data(), MHD_OPTION_END);
    if (Impl->Daemon == nullptr) {
        close(Impl->ListenFd);
        close(Impl->Poster->WakeFd);
        throw std::runtime_error(std::string("libmicrohttpd could not start at ") + Where +
                                 (Tls ? " (is the TLS certificate or key not PEM, or not a pair?)" : ""));
    }
    const MHD_DaemonInfo* Info = MHD_get_daemon_info(Impl->Daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (Info == nullptr || Info->epoll_fd < 0) {
        MHD_stop_daemon(Impl->Daemon);
        close(Impl->Poster->WakeFd);
        throw std::runtime_error("libmicrohttpd gave no epoll descriptor");
    }
    Impl->EpollFd = Info->epoll_fd;
}

THttpServer::~THttpServer()
{
    Stop();
    if (Impl->Daemon != nullptr) {
        MHD_stop_daemon(Impl->Daemon);
    }
    close(Impl->Poster->WakeFd);
}

void THttpServer::Start(std::function<std::string()> Status)
{
    Impl->Status = std::move(Status);
    Impl->Thread = std::thread([this] { Impl->Run(); });
}

void THttpServer::Stop()
{
    if (!Impl->Thread.joinable()) {
        return;
    }
    Impl->Stopping.store(true);
    const uint64_t One = 1;
    [[maybe_unused]] const ssize_t Written = write(Impl->Poster->WakeFd, &One, sizeof One);
    Impl->Thread.join();
}

void THttpServer::Broadcast(std::shared_ptr<const std::string> Event)
{
    TImpl* Server = Impl.get();
    Impl->Poster->Post([Server, Event = std::move(Event)] {
        for (TStream* Stream : Server->Streams) {
            if (!Stream->Dead) {
                Stream->Next = Event;
                Server->Resume(Stream);
            }
        }
    });
}

void THttpServer::Post(std::function<void()> Task)
{
    Impl->Poster->Post(std::move(Task));
}

void THttpServer::TImpl::Run()
{
    LoopThread = std::this_thread::get_id();
    NextBeat = Clock::now() + STREAM_HEARTBEAT;
    // A run that fails is told once, until one succeeds again.
    bool RunFailed = false;
    while (!Stopping.load()) {
        RunTasks();
        const bool Ran = MHD_run(Daemon) == MHD_YES;
        if (!Ran && !RunFailed) {
            LogError("libmicrohttpd's run failed");
        }
        RunFailed = !Ran;
        CutLate();
        if (Clock::now() >= NextBeat) {
            Heartbeat();
            NextBeat = Clock::now() + STREAM_HEARTBEAT;
        }
        NotifyAlive();
        if (Status) {
            NotifyStatus(Status());
        }
        Clock::duration Wait = NextBeat - Clock::now();
        if (NotifyListening()) {
            Wait = std::min<Clock::duration>(Wait, LOOP_TURN);
        }
        if (!Due.empty()) {
            Wait = std::min<Clock::duration>(Wait, Due.begin()->first - Clock::now());
        }
        MHD_UNSIGNED_LONG_LONG LibraryMs = 0;
        if (MHD_get_timeout(Daemon, &LibraryMs) == MHD_YES) {
            Wait = std::min<Clock::duration>(Wait, std::chrono::milliseconds(LibraryMs));
        }
        pollfd Watched[2] = {{EpollFd, POLLIN, 0}, {Poster->WakeFd, POLLIN, 0}};
        const auto Ms = std::chrono::ceil<std::chrono::milliseconds>(std::max<Clock::duration>(Wait, {})).count();
        if (poll(Watched, 2, static_cast<int>(Ms)) < 0 && errno != EINTR) {
            LogError(SystemError("the HTTP loop's poll failed"));
        }
        if (Watched[1].revents != 0) {
            uint64_t Count = 0;
            [[maybe_unused]] const ssize_t Read = read(Poster->WakeFd, &Count, sizeof Count);
        }
    }
    EndAll();
}

void THttpServer::TImpl::RunTasks()
{
    std::vector<std::function<void()>> Tasks;
    {
        std::lock_guard<std::mutex> Lock(Poster->Mutex);
        Tasks.swap(Poster->Tasks);
    }
    for (auto& Task : Tasks) {
        try {
            Task();
        } catch (const std::exception& Error) {
            LogError(std::string("a task of the HTTP loop failed: ") + Error.what());
        }
    }
}

// The stop: the tasks that came (answers of presses that ended) are run, and no more are taken;
// every reply still waiting gets 503 and every stream ends; then the library is given a moment
// to send what it holds. No connection stays suspended for MHD_stop_daemon.
void THttpServer::TImpl::EndAll()
{
    // No connection is taken from now on; the listen socket is ours again to close.
    const MHD_socket Listening = MHD_quiesce_daemon(Daemon);
    if (Listening != MHD_INVALID_SOCKET) {
        close(Listening);
    }
    {
        std::lock_guard<std::mutex> Lock(Poster->Mutex);
        Poster->Closed = true;
    }
    RunTasks();
    Closing = true;
    for (TReply::TSlot* Slot : std::vector<TReply::TSlot*>(Waiting.begin(), Waiting.end())) {
        if (!Slot->Response) {
            Slot->Response = THttpResponse{503, "text/plain; charset=utf-8", "The service is stopping.\n", {}};
        }
        Slot->Suspended = false;
        Waiting.erase(Slot);
        MHD_resume_connection(Slot->Connection);
    }
    for (TStream* Stream : Streams) {
        Stream->Ending = true;
        Resume(Stream);
    }
    const auto Until = Clock::now() + STOP_FLUSH;
    while (Clock::now() < Until) {
        MHD_run(Daemon);
        MHD_UNSIGNED_LONG_LONG LibraryMs = 0;
        if (MHD_get_timeout(Daemon, &LibraryMs) != MHD_YES) {
            // Nothing left that the library waits for.
            break;
        }
        pollfd Watched{EpollFd, POLLIN, 0};
        poll(&Watched, 1, static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(LibraryMs, 50)));
    }
}

void THttpServer::TImpl::Resume(TStream* Stream)
{
    if (Stream->Suspended) {
        Stream->Suspended = false;
        MHD_resume_connection(Stream->Connection);
    }
}

void THttpServer::TImpl::Drop(TStream* Stream)
{
    Stream->Dead = true;
    // The library writes to a socket that takes nothing no more: shut down, its next write fails
    // and the connection ends.
    if (const MHD_ConnectionInfo* Info = MHD_get_connection_info(Stream->Connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        Info != nullptr) {
        shutdown(Info->connect_fd, SHUT_RDWR);
    }
    Resume(Stream);
}

void THttpServer::TImpl::Heartbeat()
{
    // One line for all the streams a heartbeat drops, however many clients stopped reading.
    size_t Dropped = 0;
    for (TStream* Stream : std::vector<TStream*>(Streams.begin(), Streams.end())) {
        if (Stream->Dead) {
            continue;
        }
        const bool Pending = Stream->Offset < Stream->Out.size() || Stream->Next != nullptr;
        Stream->Out.erase(0, Stream->Offset);
        Stream->Offset = 0;
        if ((Pending && Stream->Taken == Stream->TakenAtBeat) || Stream->Out.size() + Beat.size() > STREAM_OUTPUT_LIMIT) {
            Drop(Stream);
            ++Dropped;
            continue;
        }
        Stream->TakenAtBeat = Stream->Taken;
        Stream->Out += Beat;
        Resume(Stream);
    }
    if (Dropped > 0) {
        LogWarning("dropped " + std::to_string(Dropped) + (Dropped == 1 ? " event stream whose client" : " event streams whose clients") +
                   " took nothing for " + std::to_string(STREAM_HEARTBEAT.count()) + " s");
    }
}

void THttpServer::TImpl::Deliver(const std::shared_ptr<TReply::TSlot>& Slot)
{
    if (Slot->Connection == nullptr || !Slot->Suspended) {
        return;
    }
    Slot->Suspended = false;
    Waiting.erase(Slot.get());
    MHD_resume_connection(Slot->Connection);
}

MHD_Result THttpServer::TImpl::Queue(MHD_Connection* Connection, TReply::TSlot& Slot)
{
    if (Slot.IsStream) {
        return QueueStream(Connection, Slot);
    }
    THttpResponse& Answer = *Slot.Response;
    MHD_Response* Response =
        MHD_create_response_from_buffer(Answer.Body.size(), Answer.Body.data(), MHD_RESPMEM_MUST_COPY);
    if (Response == nullptr) {
        LogError("libmicrohttpd could not make a response");
        return MHD_NO;
    }
    bool Added = true;
    if (!Answer.ContentType.empty()) {
        Added = MHD_add_response_header(Response, MHD_HTTP_HEADER_CONTENT_TYPE, Answer.ContentType.c_str()) == MHD_YES;
    }
    for (const auto& [Name, Value] : Answer.Headers) {
        Added = Added && MHD_add_response_header(Response, Name.c_str(), Value.c_str()) == MHD_YES;
    }
    MHD_Result Result = MHD_NO;
    if (!Added) {
        LogError("libmicrohttpd refused a header of a response");
    } else {
        Result = MHD_queue_response(Connection, Answer.Status, Response);
        if (Result != MHD_YES) {
            LogError("libmicrohttpd refused a response");
        }
    }
    MHD_destroy_response(Response);
    return Result;
}

MHD_Result THttpServer::TImpl::QueueStream(MHD_Connection* Connection, TReply::TSlot& Slot)
{
    auto* Stream = new TStream{this, Connection, std::move(Slot.First), 0, nullptr, false, false, Closing, 0, 0};
    MHD_Response* Response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &TImpl::ReadStream, Stream,
                                                               &TImpl::StreamEnded);
    if (Response == nullptr) {
        delete Stream;
        LogError("libmicrohttpd could not make an event stream");
        return MHD_NO;
    }
    Streams.insert(Stream);
    THttpResponse& Head = *Slot.Response;
    bool Added = MHD_add_response_header(Response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream") == MHD_YES;
    for (const auto& [Name, Value] : Head.Headers) {
        Added = Added && MHD_add_response_header(Response, Name.c_str(), Value.c_str()) == MHD_YES;
    }
    MHD_Result Result = MHD_NO;
    if (!Added) {
        LogError("libmicrohttpd refused a header of an event stream");
    } else {
        Result = MHD_queue_response(Connection, Head.Status, Response);
        if (Result != MHD_YES) {
            LogError("libmicrohttpd refused an event stream");
        }
    }
    // The stream is freed with the response (StreamEnded), which the connection holds.
    MHD_destroy_response(Response);
    return Result;
}

MHD_Result THttpServer::TImpl::Access(void* Cls, MHD_Connection* Connection, const char* Url, const char* Method,
                                      const char*, const char* Upload, size_t* UploadSize, void** ConCls)
{
    auto* Server = static_cast<TImpl*>(Cls);
    auto* Context = static_cast<TRequestContext*>(*ConCls);
    if (Context == nullptr) {
        Context = new TRequestContext;
        *ConCls = Context;
        THttpRequest& Request = Context->Request;
        Request.Method = Method;
        Request.Path = Url;
        Request.Tls = !Server->Settings.TlsCert.empty();
        MHD_get_connection_values(
            Connection, MHD_HEADER_KIND,
            [](void* Into, MHD_ValueKind, const char* Key, const char* Value) {
                static_cast<THttpRequest*>(Into)->Headers.emplace_back(Key, Value != nullptr ? Value : "");
                return MHD_YES;
            },
            &Request);
        if (const MHD_ConnectionInfo* Info = MHD_get_connection_info(Connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            Info != nullptr && Info->client_addr != nullptr) {
            const socklen_t Size = Info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
            std::memcpy(&Request.Client, Info->client_addr, Size);
            Request.ClientAddress = AddressText(Info->client_addr);
        }
        if (const MHD_ConnectionInfo* Info = MHD_get_connection_info(Connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            Info != nullptr) {
            sockaddr_storage Local{};
            socklen_t Size = sizeof Local;
            if (getsockname(Info->connect_fd, reinterpret_cast<sockaddr*>(&Local), &Size) == 0) {
                Request.LocalAddress = AddressText(reinterpret_cast<sockaddr*>(&Local));
            }
        }
        if (const auto Length = Request.Header("Content-Length")) {
            const bool Number = !Length->empty() && Length->size() <= 9 &&
                                std::all_of(Length->begin(), Length->end(), [](char C) { return C >= '0' && C <= '9'; });
            Request.BodyTooLarge = !Number || std::stoul(*Length) > HTTP_BODY_LIMIT;
        }
        Context->Slot = std::make_shared<TReply::TSlot>();
        Context->Slot->Poster = Server->Poster;
        Context->Slot->Server = Server;
        Context->Slot->LoopThread = Server->LoopThread;
        Context->Slot->Connection = Connection;
        return MHD_YES;
    }
    TReply::TSlot& Slot = *Context->Slot;
    THttpRequest& Request = Context->Request;
    if (*UploadSize != 0) {
        if (!Request.BodyTooLarge && Request.Body.size() + *UploadSize <= HTTP_BODY_LIMIT) {
            Request.Body.append(Upload, *UploadSize);
        } else {
            Request.BodyTooLarge = true;
            Request.Body.clear();
        }
        *UploadSize = 0;
        return MHD_YES;
    }
    if (!Slot.Handled) {
        Slot.Handled = true;
        if (TPeer* Peer = PeerOf(Connection)) {
            Server->Arrived(*Peer);
        }
        Slot.InHandler = true;
        try {
            Server->Handler(Request, TReply(Context->Slot));
        } catch (const std::exception& Error) {
            LogError("a request to " + Printable(Request.Path) + " failed: " + Error.what());
            if (!Slot.Answered.exchange(true)) {
                Slot.Response = THttpResponse{500, "text/plain; charset=utf-8", "Internal error.\n", {}};
            }
        }
        Slot.InHandler = false;
    }
    if (!Slot.Response && Server->Closing) {
        // Nothing posted is run any more: no answer would come.
        Slot.Response = THttpResponse{503, "text/plain; charset=utf-8", "The service is stopping.\n", {}};
    }
    if (Slot.Response) {
        return Server->Queue(Connection, Slot);
    }
    // The answer comes from another thread (TReply::Send); the connection waits without a thread.
    Slot.Suspended = true;
    Server->Waiting.insert(&Slot);
    MHD_suspend_connection(Connection);
    return MHD_YES;
}

void THttpServer::TImpl::Completed(void* Cls, MHD_Connection* Connection, void** ConCls, MHD_RequestTerminationCode Code)
{
    auto* Server = static_cast<TImpl*>(Cls);
    // Answered whole on a connection that stays open: its next request is due from now.
    if (TPeer* Peer = PeerOf(Connection); Peer != nullptr && Code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
        Server->Await(*Peer);
    }
    auto* Context = static_cast<TRequestContext*>(*ConCls);
    if (Context == nullptr) {
        return;
    }
    Context->Slot->Connection = nullptr;
    Server->Waiting.erase(Context->Slot.get());
    delete Context;
    *ConCls = nullptr;
}

void THttpServer::TImpl::Connected(void* Cls, MHD_Connection* Connection, void** SocketContext,
                                   MHD_ConnectionNotificationCode Code)
{
    auto* Server = static_cast<TImpl*>(Cls);
    if (Code == MHD_CONNECTION_NOTIFY_STARTED) {
        TPeer& Peer = Server->Peers.emplace_back();
        Peer.Connection = Connection;
        Peer.At = std::prev(Server->Peers.end());
        const MHD_ConnectionInfo* Info = MHD_get_connection_info(Connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        Peer.Client = ClientKey(Info != nullptr ? Info->client_addr : nullptr);
        ++Server->OpenPerClient[Peer.Client];
        *SocketContext = &Peer;
        Server->Await(Peer);
    } else if (Code == MHD_CONNECTION_NOTIFY_CLOSED && *SocketContext != nullptr) {
        auto* Peer = static_cast<TPeer*>(*SocketContext);
        Server->Arrived(*Peer);
        const auto Open = Server->OpenPerClient.find(Peer->Client);
        if (Open != Server->OpenPerClient.end() && --Open->second == 0) {
            Server->OpenPerClient.erase(Open);
        }
        Server->Peers.erase(Peer->At);
        *SocketContext = nullptr;
    }
}

// The loop thread, as the library accepts a connection, before it counts as started (Connected).
MHD_Result THttpServer::TImpl::MayConnect(void* Cls, const sockaddr* Address, socklen_t)
{
    auto* Server = static_cast<TImpl*>(Cls);
    const auto Open = Server->OpenPerClient.find(ClientKey(Address));
    return Open != Server->OpenPerClient.end() && Open->second >= Server->Settings.MaxConnectionsPerAddress ? MHD_NO
                                                                                                           : MHD_YES;
}

TPeer* THttpServer::TImpl::PeerOf(MHD_Connection* Connection)
{
    const MHD_ConnectionInfo* Info =
        Connection != nullptr ? MHD_get_connection_info(Connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT) : nullptr;
    return Info != nullptr ? static_cast<TPeer*>(Info->socket_context) : nullptr;
}

void THttpServer::TImpl::Await(TPeer& Peer)
{
    Arrived(Peer);
    Peer.Due = Clock::now() + REQUEST_DEADLINE;
    Due.emplace(*Peer.Due, &Peer);
}

void THttpServer::TImpl::Arrived(TPeer& Peer)
{
    if (Peer.Due) {
        Due.erase({*Peer.Due, &Peer});
        Peer.Due.reset();
    }
}

// The connections whose request is late are shut down, not closed: the library sees its end as a
// client's hang-up, frees it and only then closes the descriptor, which no other connection can
// take meanwhile.
void THttpServer::TImpl::CutLate()
{
    const auto Now = Clock::now();
    while (!Due.empty() && Due.begin()->first <= Now) {
        TPeer& Peer = *Due.begin()->second;
        Arrived(Peer);
        if (const MHD_ConnectionInfo* Info = MHD_get_connection_info(Peer.Connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            Info != nullptr) {
            shutdown(Info->connect_fd, SHUT_RDWR);
        }
        ++CutCount;
    }
    if (CutCount > 0 && Now >= NextCutLog) {
        LogWarning("cut " + std::to_string(CutCount) +
                   (CutCount == 1 ? " connection whose request" : " connections whose requests") + " had not come in whole within " +
                   std::to_string(REQUEST_DEADLINE.count()) + " s");
        CutCount = 0;
        NextCutLog = Now + CUT_LOG_INTERVAL;
    }
}

ssize_t THttpServer::TImpl::ReadStream(void* Cls, uint64_t, char* Buffer, size_t Max)
{
    auto* Stream = static_cast<TStream*>(Cls);
    if (Stream->Dead) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    if (Stream->Ending) {
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
    if (Stream->Offset == Stream->Out.size()) {
        Stream->Out.clear();
        Stream->Offset = 0;
        if (Stream->Next) {
            Stream->Out = *Stream->Next;
            Stream->Next.reset();
        }
    }
    if (Stream->Out.empty()) {
        // Nothing to send until the next event or heartbeat resumes it.
        Stream->Suspended = true;
        MHD_suspend_connection(Stream->Connection);
        return 0;
    }
    const size_t Count = std::min(Max, Stream->Out.size() - Stream->Offset);
    std::memcpy(Buffer, Stream->Out.data() + Stream->Offset, Count);
    Stream->Offset += Count;
    Stream->Taken += Count;
    return static_cast<ssize_t>(Count);
}

void THttpServer::TImpl::StreamEnded(void* Cls)
{
    auto* Stream = static_cast<TStream*>(Cls);
    Stream->Server->Streams.erase(Stream);
    delete Stream;
}

void THttpServer::TImpl::Logger(void* Cls, const char* Format, va_list Arguments)
{
    static_cast<TImpl*>(Cls)->LibraryMessage(Format, Arguments);
}

void THttpServer::TImpl::LibraryMessage(const char* Format, va_list Arguments)
{
    char Text[512];
    std::vsnprintf(Text, sizeof Text, Format, Arguments);
    std::string Line = Text;
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) {
        Line.pop_back();
    }
    std::lock_guard<std::mutex> Lock(LogMutex);
    const auto Now = Clock::now();
    if (Now - LogMinute >= std::chrono::minutes(1)) {
        if (LogCount > LIBRARY_MESSAGES_PER_MINUTE) {
            LogWarning("libmicrohttpd: " + std::to_string(LogCount - LIBRARY_MESSAGES_PER_MINUTE) +
                       " further messages were not logged");
        }
        LogMinute = Now;
        LogCount = 0;
    }
    if (++LogCount <= LIBRARY_MESSAGES_PER_MINUTE) {
        LogWarning("libmicrohttpd: " + Printable(Line, 200));
    }
}
