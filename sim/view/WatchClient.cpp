#include "sim/view/WatchClient.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

TWatchClient::TWatchClient(uint16_t Port, TViewState& State, std::function<void()> Changed)
    : Port(Port),
      State(State),
      Changed(std::move(Changed))
{
    if (!Connect()) {
        Retry = g_timeout_add(RETRY_MS, &TWatchClient::OnRetry, this);
    }
}

TWatchClient::~TWatchClient()
{
    if (Retry != 0) {
        g_source_remove(Retry);
    }
    Close();
}

namespace {

// Below the redraw's priority: the lamps are drawn between two reads, and window events go first.
constexpr gint READ_PRIORITY = G_PRIORITY_DEFAULT_IDLE;

} // namespace

gboolean TWatchClient::OnRetry(gpointer Self)
{
    auto* Client = static_cast<TWatchClient*>(Self);
    if (Client->Connect()) {
        Client->Retry = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

bool TWatchClient::Connect()
{
    const int Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Socket < 0) {
        return false;
    }
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A simulator out of descriptors leaves the connection in its backlog: it is answered when
    // the socket turns writable, however long that takes, and the window goes on meanwhile.
    if (connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 && errno != EINPROGRESS) {
        close(Socket);
        return false;
    }
    Fd = Socket;
    Answered = false;
    Behind = 0;
    Pending.clear();
    Watch = g_unix_fd_add_full(READ_PRIORITY, Fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_HUP | G_IO_ERR),
                               &TWatchClient::OnConnected, this, nullptr);
    return true;
}

gboolean TWatchClient::OnConnected(gint, GIOCondition, gpointer Self)
{
    auto* Client = static_cast<TWatchClient*>(Self);
    Client->Watch = 0;
    if (!Client->Connected()) {
        Client->Lost();
    }
    return G_SOURCE_REMOVE;
}

// False when the connect failed. The command fits a fresh socket's buffer, so it goes at once.
bool TWatchClient::Connected()
{
    static constexpr char Command[] = "watch\n";
    int Error = 0;
    socklen_t Length = sizeof Error;
    if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0 || Error != 0 ||
        send(Fd, Command, sizeof Command - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof Command - 1)) {
        return false;
    }
    Watch = g_unix_fd_add_full(READ_PRIORITY, Fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                               &TWatchClient::OnReadable, this, nullptr);
    return true;
}

gboolean TWatchClient::OnReadable(gint, GIOCondition, gpointer Self)
{
    auto* Client = static_cast<TWatchClient*>(Self);
    if (!Client->Read()) {
        Client->Watch = 0;
        Client->Lost();
        return G_SOURCE_REMOVE;
    }
    if (Client->Behind <= MAX_BEHIND) {
        return G_SOURCE_CONTINUE;
    }
    // Start over from a fresh answer, showing the state read so far until it comes.
    Client->Watch = 0;
    close(Client->Fd);
    Client->Fd = -1;
    if (!Client->Connect()) {
        Client->Lost();
    }
    return G_SOURCE_REMOVE;
}

// One read at most; false when the connection is over.
bool TWatchClient::Read()
{
    char Chunk[READ_CHUNK];
    const ssize_t Count = recv(Fd, Chunk, sizeof Chunk, 0);
    if (Count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return true;
    }
    if (Count <= 0) {
        return false;
    }
    const bool BackToBack = g_get_monotonic_time() - LastRead < gint64{QUIET_MS} * 1000;
    Behind = static_cast<size_t>(Count) + (BackToBack ? Behind : 0);
    Pending.append(Chunk, static_cast<size_t>(Count));
    bool Any = false;
    size_t Start = 0;
    for (size_t End; (End = Pending.find('\n', Start)) != std::string::npos; Start = End + 1) {
        if (!Handle(Pending.substr(Start, End - Start))) {
            return false;
        }
        Any = true;
    }
    Pending.erase(0, Start);
    if (Pending.size() > MAX_LINE) {
        return false;
    }
    LastRead = g_get_monotonic_time();
    if (Any) {
        Changed();
    }
    return true;
}

bool TWatchClient::Handle(const std::string& Line)
{
    if (!Answered) {
        Answered = true;
        return State.ApplySnapshot(Line);
    }
    return State.ApplyEvent(Line);
}

void TWatchClient::Close()
{
    if (Watch != 0) {
        g_source_remove(Watch);
        Watch = 0;
    }
    if (Fd >= 0) {
        close(Fd);
        Fd = -1;
    }
}

void TWatchClient::Lost()
{
    Close();
    State.Disconnect();
    Changed();
    if (Retry == 0) {
        Retry = g_timeout_add(RETRY_MS, &TWatchClient::OnRetry, this);
    }
}
