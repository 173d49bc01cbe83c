#include "sim/view/WatchClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
    if (Watch != 0) {
        g_source_remove(Watch);
    }
    if (Fd >= 0) {
        close(Fd);
    }
}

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
    const int Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Socket < 0) {
        return false;
    }
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connect on loopback is answered at once, accepted or refused, so it may block.
    static constexpr char Command[] = "watch\n";
    if (connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        send(Socket, Command, sizeof Command - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof Command - 1) ||
        fcntl(Socket, F_SETFL, fcntl(Socket, F_GETFL) | O_NONBLOCK) != 0) {
        close(Socket);
        return false;
    }
    Fd = Socket;
    Answered = false;
    Pending.clear();
    Watch =
        g_unix_fd_add(Fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &TWatchClient::OnReadable, this);
    return true;
}

gboolean TWatchClient::OnReadable(gint, GIOCondition, gpointer Self)
{
    auto* Client = static_cast<TWatchClient*>(Self);
    if (Client->Read()) {
        return G_SOURCE_CONTINUE;
    }
    Client->Watch = 0;
    Client->Lost();
    return G_SOURCE_REMOVE;
}

// False when the connection is over.
bool TWatchClient::Read()
{
    char Chunk[8192];
    bool Any = false;
    for (;;) {
        const ssize_t Count = recv(Fd, Chunk, sizeof Chunk, 0);
        if (Count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (Count < 0 && errno == EINTR) {
            continue;
        }
        if (Count <= 0) {
            return false;
        }
        Pending.append(Chunk, static_cast<size_t>(Count));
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
    }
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

void TWatchClient::Lost()
{
    close(Fd);
    Fd = -1;
    State.Disconnect();
    Changed();
    if (Retry == 0) {
        Retry = g_timeout_add(RETRY_MS, &TWatchClient::OnRetry, this);
    }
}
