#include "mqtt/MqttClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "mqtt/NameLookup.h"
#include "press/GuardedFile.h"
#include "notify/ServiceLog.h"
#include "notify/ServiceNotify.h"

namespace {

using namespace std::chrono_literals;

constexpr int KEEPALIVE_S = 30;
constexpr int QOS = 1;
// How long one address family may take from the connect to the broker's CONNACK: a host that
// drops SYNs would otherwise hold an attempt for the kernel's two minutes.
constexpr auto CONNECT_TIMEOUT = 10s;
// The waits after the first, second, ... failure; the last one repeats.
constexpr std::chrono::seconds BACKOFF[] = {1s, 2s, 4s, 8s, 16s, 30s};
// The longest wait of the loop: libmosquitto's keep-alive runs at least this often.
constexpr auto TURN = 1s;
constexpr size_t ERRORS_KEPT = 8;
// How long a stop waits, after its DISCONNECT, for the broker to close the connection; less for a
// broker that did not even confirm the last message, so that a silent one holds the stop up little.
constexpr auto LINGER = 500ms;
constexpr auto LINGER_UNCONFIRMED = 100ms;
// A loop that comes back this much later than its longest wait did not run meanwhile: what it
// reads next may have waited in the socket since (TMqttMessage::Received).
constexpr auto STALL = TURN + 1s;
// A connection counts for the back-off, which it starts over, only once it lasted this long: a
// broker that drops each one right after the login is tried less and less often.
constexpr auto LASTING = 60s;

void Check(int Code, const std::string& What)
{
    if (Code != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error(What + ": " + mosquitto_strerror(Code));
    }
}

// The reason of an OpenSSL error line ("OpenSSL Error[0]: error:0A000086:SSL routines::certificate
// verify failed"): what follows its last colon.
std::optional<std::string> OpenSslReason(const std::string& Line)
{
    if (Line.rfind("OpenSSL Error", 0) != 0) {
        return std::nullopt;
    }
    const size_t Colon = Line.rfind(':');
    return Colon == std::string::npos ? Line : Line.substr(Colon + 1);
}

// Throws unless Path is a file of PEM certificates that OpenSSL reads, naming the file and why.
void CheckCaFile(const std::string& Path)
{
    struct stat Status {};
    if (stat(Path.c_str(), &Status) != 0) {
        throw std::runtime_error("cannot read the certificate authorities in " + Path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(Status.st_mode)) {
        throw std::runtime_error("cannot read the certificate authorities in " + Path + ": it is a directory");
    }
    if (access(Path.c_str(), R_OK) != 0) {
        throw std::runtime_error("cannot read the certificate authorities in " + Path + ": " + std::strerror(errno));
    }
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> Context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!Context) {
        throw std::runtime_error("cannot make a TLS context: out of memory");
    }
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(Context.get(), Path.c_str(), nullptr) != 1 ||
        sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(Context.get()))) == 0) {
        const unsigned long Error = ERR_peek_last_error();
        const char* Reason = Error != 0 ? ERR_reason_error_string(Error) : nullptr;
        ERR_clear_error();
        throw std::runtime_error("cannot use the certificate authorities in " + Path + ": " +
                                 (Reason != nullptr ? Reason : "no certificate in it"));
    }
}

// The index of the SSL_CTX's ex_data that holds the broker's name as given (a std::string).
int ServerNameIndex()
{
    static const int Index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return Index;
}

// libmosquitto names the server (SNI) by the host it connects to, which is the address the
// client looked up; the handshake's start, before its first message is made, names it by the
// broker's name instead.
void NameTheServer(const SSL* Connection, int Where, int)
{
    if ((Where & SSL_CB_HANDSHAKE_START) == 0) {
        return;
    }
    const auto* Name =
        static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(Connection), ServerNameIndex()));
    if (Name != nullptr) {
        SSL_set_tlsext_host_name(const_cast<SSL*>(Connection), Name->c_str());
    }
}

} // namespace

// One attempt's libmosquitto client: made fresh for every attempt, so that nothing queued for a
// connection that failed is sent on the next one; destroying it closes its socket.
struct TMqttClient::TSession {
    mosquitto* Client = nullptr;
    // TLS: libmosquitto's defaults on a context of our own, which checks the certificate against
    // the broker's name as given, not the address connected to.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> Context{nullptr, &SSL_CTX_free};

    TSession(TMqttClient& Owner, const TMqttSettings& Settings)
    {
        // No client id: the library makes a random one, which a clean session allows.
        Client = mosquitto_new(nullptr, true, &Owner);
        if (Client == nullptr) {
            throw std::runtime_error("cannot create an MQTT client: out of memory");
        }
        try {
            Check(mosquitto_int_option(Client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "MQTT protocol version");
            if (!Settings.User.empty()) {
                Check(mosquitto_username_pw_set(Client, Settings.User.c_str(),
                                                Settings.Password.empty() ? nullptr : Settings.Password.c_str()),
                      "MQTT user name");
            }
            if (!Settings.CaFile.empty()) {
                UseOwnContext(Settings.Host, Settings.CaFile);
            }
            if (!Settings.WillTopic.empty()) {
                Check(mosquitto_will_set(Client, Settings.WillTopic.c_str(),
                                         static_cast<int>(Settings.WillPayload.size()), Settings.WillPayload.data(),
                                         QOS, true),
                      "MQTT last will");
            }
        } catch (...) {
            mosquitto_destroy(Client);
            throw;
        }
        mosquitto_connect_callback_set(Client, &TMqttClient::OnConnect);
        mosquitto_message_callback_set(Client, &TMqttClient::OnMessage);
        mosquitto_publish_callback_set(Client, &TMqttClient::OnPublish);
        mosquitto_subscribe_callback_set(Client, &TMqttClient::OnSubscribe);
        mosquitto_log_callback_set(Client, &TMqttClient::OnLog);
    }
    ~TSession() { mosquitto_destroy(Client); }

    // TLS on a context of our own, which libmosquitto uses as it is. The client connects to an
    // address that it looked up itself (TNameLookup), and libmosquitto's own check would compare
    // the certificate with that address; this context has OpenSSL check it against the name as
    // given (an address as given, as an address) while it verifies the chain, and names the server
    // (SNI) by it. The rest is what libmosquitto's own context would have: TLS 1.2 or later, no
    // compression, the peer verified against the CA file.
    void UseOwnContext(const std::string& Host, const std::string& CaFile)
    {
        Context.reset(SSL_CTX_new(TLS_client_method()));
        if (!Context) {
            throw std::runtime_error("cannot make a TLS context: out of memory");
        }
        SSL_CTX* Tls = Context.get();
        SSL_CTX_set_min_proto_version(Tls, TLS1_2_VERSION);
        SSL_CTX_set_options(Tls, SSL_OP_NO_COMPRESSION);
        if (SSL_CTX_load_verify_locations(Tls, CaFile.c_str(), nullptr) != 1) {
            ERR_clear_error();
            throw std::runtime_error("cannot use the certificate authorities in " + CaFile);
        }
        SSL_CTX_set_verify(Tls, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM* Param = SSL_CTX_get0_param(Tls);
        in6_addr Ignored{};
        const bool Numeric =
            inet_pton(AF_INET, Host.c_str(), &Ignored) == 1 || inet_pton(AF_INET6, Host.c_str(), &Ignored) == 1;
        if ((Numeric ? X509_VERIFY_PARAM_set1_ip_asc(Param, Host.c_str())
                     : X509_VERIFY_PARAM_set1_host(Param, Host.c_str(), Host.size())) != 1) {
            throw std::runtime_error("TLS: cannot check certificates against " + Host);
        }
        if (!Numeric) {
            SSL_CTX_set_ex_data(Tls, ServerNameIndex(), const_cast<std::string*>(&Host));
            SSL_CTX_set_info_callback(Tls, &NameTheServer);
        }
        Check(mosquitto_void_option(Client, MOSQ_OPT_SSL_CTX, Tls), "TLS context");
        // On by default: libmosquitto would then want its CA file and install its own check.
        Check(mosquitto_int_option(Client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0), "TLS context as it is");
    }
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;
};

TMqttLibrary::TMqttLibrary()
{
    mosquitto_lib_init();
}

TMqttLibrary::~TMqttLibrary()
{
    mosquitto_lib_cleanup();
}

TMqttClient::TMqttClient(const TMqttLibrary&, const TMqttSettings& Settings_, TMqttHandlers Handlers_)
    : Settings(Settings_), Handlers(std::move(Handlers_)),
      BrokerName(Settings_.Host + ":" + std::to_string(Settings_.Port)), Condition(BrokerName)
{
    if (!Settings.CaFile.empty()) {
        CheckCaFile(Settings.CaFile);
    }
    // A first session checks the settings that libmosquitto checks itself.
    TSession Probe(*this, Settings);
    WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (WakeFd < 0) {
        throw std::runtime_error(std::string("cannot make an eventfd: ") + std::strerror(errno));
    }
}

TMqttClient::~TMqttClient()
{
    Stop(std::string(), std::string(), 0ms);
    close(WakeFd);
}

void TMqttClient::Start()
{
    Thread = std::thread([this] { Run(); });
}

void TMqttClient::Post(std::function<void()> Task)
{
    {
        std::lock_guard<std::mutex> Lock(QueueMutex);
        if (Ended) {
            return;
        }
        Queue.push_back(std::move(Task));
    }
    const uint64_t One = 1;
    (void)!write(WakeFd, &One, sizeof One);
}

bool TMqttClient::Publish(const std::string& Topic, const std::string& Payload, bool Retain)
{
    if (!Up) {
        return false;
    }
    return mosquitto_publish(Session->Client, nullptr, Topic.c_str(), static_cast<int>(Payload.size()),
                             Payload.data(), QOS, Retain) == MOSQ_ERR_SUCCESS;
}

std::optional<int> TMqttClient::Subscribe(const std::string& Filter)
{
    int Id = 0;
    if (!Up || mosquitto_subscribe(Session->Client, &Id, Filter.c_str(), QOS) != MOSQ_ERR_SUCCESS) {
        return std::nullopt;
    }
    return Id;
}

bool TMqttClient::Stop(const std::string& LastTopic, const std::string& LastPayload, std::chrono::milliseconds Limit)
{
    {
        std::lock_guard<std::mutex> Lock(QueueMutex);
        if (!Thread.joinable()) {
            return false;
        }
        if (!StopRequest) {
            StopRequest = TStopRequest{LastTopic, LastPayload, Clock::now() + Limit};
        }
    }
    const uint64_t One = 1;
    (void)!write(WakeFd, &One, sizeof One);
    Thread.join();
    return AwaitedAcked;
}

void TMqttClient::Hurry()
{
    {
        std::lock_guard<std::mutex> Lock(QueueMutex);
        if (!StopRequest) {
            return;
        }
        StopRequest->Deadline = Clock::now();
        StopRequest->Hurried = true;
    }
    const uint64_t One = 1;
    (void)!write(WakeFd, &One, sizeof One);
}

void TMqttClient::Run()
{
    NextAttempt = Clock::now();
    for (;;) {
        RunPosted();
        std::optional<TStopRequest> Request;
        {
            std::lock_guard<std::mutex> Lock(QueueMutex);
            Request = StopRequest;
        }
        if (Request) {
            FinishStop(*Request);
            return;
        }
        const auto Now = Clock::now();
        if (!Session && !Lookup && NextAttempt && Now >= *NextAttempt) {
            StartAttempt();
        } else if (Lookup && Lookup->Done()) {
            LookedUp();
        } else if (Lookup && Now >= FamilyDeadline) {
            // The name server's problem, not the broker's: no broker was tried.
            Lookup.reset();
            SessionEnded("the name server did not answer for " + Settings.Host + " within " +
                             std::to_string(CONNECT_TIMEOUT.count()) + " s",
                         true);
        } else if (Session && !Up && Now >= FamilyDeadline) {
            SessionEnded("no answer within " + std::to_string(CONNECT_TIMEOUT.count()) + " s");
        }
        if (Up && !Lasted && Clock::now() - ConnectedAt >= LASTING) {
            Lasted = true;
            Failures = 0;
            if (const auto Line = Condition.Lasted(Clock::now())) {
                LogNotice(Line->Text);
            }
        }
        // Here, where every turn passes, and nowhere else: a loop stuck anywhere stops feeding.
        NotifyAlive();
        if (Handlers.Tick) {
            Handlers.Tick();
        }
        auto Until = Clock::now() + TURN;
        if (!Session && NextAttempt) {
            Until = std::min(Until, *NextAttempt);
        }
        if ((Session && !Up) || Lookup) {
            Until = std::min(Until, FamilyDeadline);
        }
        Wait(Until);
    }
}

void TMqttClient::RunPosted()
{
    std::deque<std::function<void()>> Tasks;
    {
        std::lock_guard<std::mutex> Lock(QueueMutex);
        Tasks.swap(Queue);
    }
    for (auto& Task : Tasks) {
        Task();
    }
}

void TMqttClient::StartAttempt()
{
    NextAttempt.reset();
    Addresses.clear();
    Family = 0;
    // One bound for the lookup and the first family's connect, as for the device daemon's.
    FamilyDeadline = Clock::now() + CONNECT_TIMEOUT;
    try {
        Lookup = std::make_unique<TNameLookup>(Settings.Host);
    } catch (const std::exception& Error) {
        SessionEnded(Error.what());
        return;
    }
    if (Lookup->Done()) {
        LookedUp();
    }
}

void TMqttClient::LookedUp()
{
    std::string Why;
    Addresses = Lookup->Addresses(Why);
    Lookup.reset();
    if (Addresses.empty()) {
        SessionEnded(Why, true);
        return;
    }
    TryFamily();
}

void TMqttClient::TryFamily()
{
    Errors.clear();
    Refusal.clear();
    try {
        Session = std::make_unique<TSession>(*this, Settings);
    } catch (const std::exception& Error) {
        SessionEnded(Error.what());
        return;
    }
    LastTurn = Clock::now();
    StalledSince.reset();
    errno = 0;
    // The address looked up: libmosquitto's own lookup of it is no lookup, and TLS checks the name
    // as given (TSession::UseOwnContext).
    const int Code = mosquitto_connect_bind_async(Session->Client, Addresses[Family].Numeric.c_str(), Settings.Port,
                                                  KEEPALIVE_S, nullptr);
    if (Code != MOSQ_ERR_SUCCESS) {
        SessionEnded(DescribeFailure(Code));
    }
}

void TMqttClient::SessionEnded(const std::string& Why, bool NameServer)
{
    const bool WasUp = Up;
    Up = false;
    Session.reset();
    AwaitedId.reset();
    {
        std::lock_guard<std::mutex> Lock(QueueMutex);
        if (StopRequest) {
            return;
        }
    }
    const auto Now = Clock::now();
    if (WasUp && Lasted) {
        Failures = 0;
        LogWarning(Condition.Lost(Why, Now).Text);
        if (Handlers.Lost) {
            Handlers.Lost();
        }
    } else if (WasUp) {
        if (const auto Line = Condition.LostEarly(Why, Now)) {
            if (Line->Level == TBrokerCondition::ELevel::Error) {
                LogError(Line->Text);
            } else {
                LogWarning(Line->Text);
            }
        }
        if (Handlers.Lost) {
            Handlers.Lost();
        }
    } else if (Family + 1 < Addresses.size()) {
        ++Family;
        FamilyDeadline = Now + CONNECT_TIMEOUT;
        TryFamily();
        return;
    } else if (const auto Line = Condition.AttemptFailed(Why, !Refusal.empty() || Why.rfind("TLS", 0) == 0, Now,
                                                         NameServer)) {
        if (Line->Level == TBrokerCondition::ELevel::Error) {
            LogError(Line->Text);
        } else {
            LogWarning(Line->Text);
        }
    }
    const size_t Step = std::min<size_t>(Failures, std::size(BACKOFF) - 1);
    ++Failures;
    NextAttempt = Now + BACKOFF[Step];
}

void TMqttClient::FinishStop(const TStopRequest& Request)
{
    Leaving = true;
    if (Up && !Request.Topic.empty()) {
        int Id = 0;
        if (mosquitto_publish(Session->Client, &Id, Request.Topic.c_str(), static_cast<int>(Request.Payload.size()),
                              Request.Payload.data(), QOS, true) == MOSQ_ERR_SUCCESS) {
            AwaitedId = Id;
            for (;;) {
                Clock::time_point Deadline;
                {
                    // Hurry may have moved it.
                    std::lock_guard<std::mutex> Lock(QueueMutex);
                    Deadline = StopRequest->Deadline;
                }
                if (!Up || AwaitedAcked || Clock::now() >= Deadline) {
                    break;
                }
                Wait(Deadline);
            }
        }
    }
    if (Up) {
        EndInOrder();
    }
    Up = false;
    Session.reset();
    // A lookup in progress finishes alone.
    Lookup.reset();
    std::lock_guard<std::mutex> Lock(QueueMutex);
    Ended = true;
    Queue.clear();
}

void TMqttClient::EndInOrder()
{
    // libmosquitto closes its socket as soon as the DISCONNECT is written. With the broker's
    // messages still unread in it, that close is a reset, and a broker that sees the reset before
    // it has read the DISCONNECT takes this client for gone and publishes the will. A descriptor
    // of our own keeps the socket past that close: the DISCONNECT, then our end of the stream,
    // and what the broker sends read until it closes its side (which it does once it has read the
    // DISCONNECT), or until LINGER, or a Hurry.
    const TFdGuard Kept(fcntl(mosquitto_socket(Session->Client), F_DUPFD_CLOEXEC, 0));
    const auto Deadline = Clock::now() + (AwaitedAcked ? LINGER : LINGER_UNCONFIRMED);
    mosquitto_disconnect(Session->Client);
    // A DISCONNECT that did not fit into the socket's buffer at once.
    while (mosquitto_socket(Session->Client) >= 0 && mosquitto_want_write(Session->Client) && !Hurried() &&
           Clock::now() < Deadline) {
        pollfd Writable{mosquitto_socket(Session->Client), POLLOUT, 0};
        poll(&Writable, 1, 10);
        mosquitto_loop_write(Session->Client, 1);
    }
    if (Kept.Fd < 0) {
        return;
    }
    shutdown(Kept.Fd, SHUT_WR);
    for (;;) {
        const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now()).count();
        if (Left <= 0 || Hurried()) {
            break;
        }
        pollfd Fds[2] = {{Kept.Fd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
        if (poll(Fds, 2, static_cast<int>(Left)) < 0 && errno != EINTR) {
            break;
        }
        if ((Fds[1].revents & POLLIN) != 0) {
            uint64_t Value = 0;
            (void)!read(WakeFd, &Value, sizeof Value);
        }
        if ((Fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char Dropped[4096];
            const ssize_t Got = recv(Kept.Fd, Dropped, sizeof Dropped, MSG_DONTWAIT);
            if (Got == 0 || (Got < 0 && errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
    }
}

bool TMqttClient::Hurried()
{
    std::lock_guard<std::mutex> Lock(QueueMutex);
    return StopRequest && StopRequest->Hurried;
}

bool TMqttClient::EndStalled(Clock::time_point Now)
{
    const auto Away = Now - LastTurn;
    if (Away > STALL && !StalledSince) {
        StalledSince = LastTurn;
    }
    LastTurn = Now;
    if (!Up || Away <= std::chrono::seconds(KEEPALIVE_S)) {
        return false;
    }
    // The broker may have given the connection up and published the will meanwhile, and what
    // waits in the socket may be that old: nothing of it is read.
    SessionEnded("this process did not run for " + TBrokerCondition::Duration(Away) + ", longer than the keep-alive (" +
                 std::to_string(KEEPALIVE_S) + " s): whatever the broker sent meanwhile is dropped unread");
    return true;
}

bool TMqttClient::Turn()
{
    if (EndStalled(Clock::now())) {
        return false;
    }
    errno = 0;
    const int Code = mosquitto_loop(Session->Client, 0, 1);
    const bool Open = Code == MOSQ_ERR_SUCCESS && mosquitto_socket(Session->Client) >= 0;
    const std::string Why =
        Open ? std::string() : DescribeFailure(Code == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : Code);
    // Outside libmosquitto's callbacks, so that a handler's publish takes none of its locks while
    // another is held.
    std::vector<TEvent> Happened;
    Happened.swap(Events);
    for (auto& Event : Happened) {
        if (!Event.Message) {
            Event.Run();
        } else if (!Leaving && Handlers.Message) {
            // Once the stop began nothing is handed over: the bridge's own 'offline' coming
            // back, or a command nobody will press.
            Event.Message->SessionEnded = !Open;
            Handlers.Message(*Event.Message);
        }
    }
    if (!Open) {
        SessionEnded(Why);
    }
    return Open;
}

void TMqttClient::Wait(Clock::time_point Until)
{
    // The lookup's descriptor in the session's place: there is no session while it runs.
    pollfd Fds[2] = {{WakeFd, POLLIN, 0}, {-1, 0, 0}};
    nfds_t Count = 1;
    if (Lookup) {
        Fds[1] = {Lookup->Descriptor(), POLLIN, 0};
        Count = 2;
    } else if (Session) {
        const int Socket = mosquitto_socket(Session->Client);
        if (Socket >= 0) {
            Fds[1] = {Socket, static_cast<short>(POLLIN | (mosquitto_want_write(Session->Client) ? POLLOUT : 0)), 0};
            Count = 2;
        }
    }
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Until - Clock::now()).count();
    const int Ready = poll(Fds, Count, Left < 0 ? 0 : static_cast<int>(Left));
    if (Session && Count == 2 && Ready >= 0 && (Fds[1].revents & POLLIN) == 0) {
        // Nothing waits from a stall any more: what is read next came after this poll's start.
        StalledSince.reset();
    }
    if (Ready > 0 && (Fds[0].revents & POLLIN) != 0) {
        uint64_t Value = 0;
        (void)!read(WakeFd, &Value, sizeof Value);
    }
    if (Session) {
        Turn();
    }
}

std::string TMqttClient::DescribeFailure(int Code) const
{
    const int Errno = errno;
    if (!Refusal.empty()) {
        return Refusal;
    }
    std::vector<std::string> Tls;
    for (const auto& Line : Errors) {
        if (const auto Reason = OpenSslReason(Line)) {
            if (std::find(Tls.begin(), Tls.end(), *Reason) == Tls.end()) {
                Tls.push_back(*Reason);
            }
        }
    }
    if (!Tls.empty()) {
        std::string Text = "TLS failed: ";
        for (size_t i = 0; i < Tls.size(); ++i) {
            Text += (i > 0 ? "; " : "") + Tls[i];
        }
        return Text;
    }
    if (Code == MOSQ_ERR_ERRNO && Errno != 0) {
        return std::strerror(Errno);
    }
    if (Code == MOSQ_ERR_EAI) {
        return std::string("cannot resolve the name: ") + gai_strerror(Errno);
    }
    if (Code == MOSQ_ERR_TLS && !Errors.empty()) {
        return "TLS failed: " + Errors.front();
    }
    if (Code == MOSQ_ERR_KEEPALIVE) {
        // libmosquitto pings after a keep-alive without traffic and gives up when the next one
        // passes without an answer: libmosquitto has no text for it.
        return "the broker did not answer the keep-alive ping (nothing from it for " + std::to_string(2 * KEEPALIVE_S) +
               " s, twice the keep-alive)";
    }
    // libmosquitto's texts are sentences: "The connection was lost."
    std::string Text = mosquitto_strerror(Code);
    if (!Text.empty() && Text.back() == '.') {
        Text.pop_back();
    }
    if (!Text.empty() && Text[0] >= 'A' && Text[0] <= 'Z') {
        Text[0] = static_cast<char>(Text[0] - 'A' + 'a');
    }
    return Text;
}

void TMqttClient::OnConnect(mosquitto*, void* Self, int Code)
{
    auto& This = *static_cast<TMqttClient*>(Self);
    if (Code != 0) {
        // libmosquitto's text is a sentence after a prefix: "Connection Refused: not authorised."
        std::string Text = mosquitto_connack_string(Code);
        const std::string Prefix = "Connection Refused: ";
        if (Text.rfind(Prefix, 0) == 0) {
            Text.erase(0, Prefix.size());
        }
        if (!Text.empty() && Text.back() == '.') {
            Text.pop_back();
        }
        This.Refusal = "the broker refused the login: " + Text;
        return;
    }
    This.Up = true;
    This.Lasted = false;
    This.ConnectedAt = Clock::now();
    This.Errors.clear();
    if (const auto Line = This.Condition.Connected(This.ConnectedAt)) {
        if (Line->Level == TBrokerCondition::ELevel::Notice) {
            LogNotice(Line->Text);
        } else {
            LogInfo(Line->Text);
        }
    }
    This.Events.push_back({[&This] {
                               if (This.Handlers.Connected) {
                                   This.Handlers.Connected();
                               }
                           },
                           std::nullopt});
}

void TMqttClient::OnMessage(mosquitto*, void* Self, const mosquitto_message* Message)
{
    auto& This = *static_cast<TMqttClient*>(Self);
    if (!This.Handlers.Message || Message == nullptr || Message->topic == nullptr) {
        return;
    }
    TMqttMessage Copy;
    Copy.Topic = Message->topic;
    if (Message->payload != nullptr && Message->payloadlen > 0) {
        Copy.Payload.assign(static_cast<const char*>(Message->payload), static_cast<size_t>(Message->payloadlen));
    }
    Copy.Retained = Message->retain;
    Copy.Received = This.StalledSince.value_or(Clock::now());
    This.Events.push_back({nullptr, Copy});
}

void TMqttClient::OnPublish(mosquitto*, void* Self, int MessageId)
{
    auto& This = *static_cast<TMqttClient*>(Self);
    if (This.AwaitedId && *This.AwaitedId == MessageId) {
        This.AwaitedAcked = true;
    }
}

void TMqttClient::OnSubscribe(mosquitto*, void* Self, int MessageId, int Count, const int* Granted)
{
    auto& This = *static_cast<TMqttClient*>(Self);
    if (This.Handlers.Subscribed) {
        // 0x80 in a SUBACK: the broker refused the filter.
        const bool Yes = Count > 0 && Granted != nullptr && Granted[0] != 0x80;
        This.Events.push_back({[&This, MessageId, Yes] { This.Handlers.Subscribed(MessageId, Yes); }, std::nullopt});
    }
}

void TMqttClient::OnLog(mosquitto*, void* Self, int Level, const char* Text)
{
    auto& This = *static_cast<TMqttClient*>(Self);
    if ((Level & MOSQ_LOG_ERR) != 0 && Text != nullptr && This.Errors.size() < ERRORS_KEPT) {
        This.Errors.emplace_back(Text);
    }
}
