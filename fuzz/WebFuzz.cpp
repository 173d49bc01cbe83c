// Any bytes from one client, as they come over a real socket, through libmicrohttpd and the web
// service's own request handling (its checks, sign-in, forms, API and event stream): nothing may
// crash, leak, hang or send a CORS header. The board is never reachable (its service is not
// started), so that no input can make a press. The first byte picks a service with a password
// (odd) or one without (even).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "web/Auth.h"
#include "web/BoardService.h"
#include "web/HttpServer.h"
#include "web/RequestChecks.h"
#include "web/Routes.h"
#include "web/StateFeed.h"
#include "web/Timers.h"

namespace {

// One whole service, made once and kept for the run (never destroyed: libFuzzer ends the process).
struct TService {
    std::string Directory;
    TAuth Auth;
    TRequestChecks Checks{"127.0.0.1", {}, false};
    TBoardService Board;
    TTimers Timers;
    TStateFeed Feed;
    std::unique_ptr<TRoutes> Routes;
    THttpServer Server;

    TService(const std::string& Password, const std::string& StateDirectory)
        : Directory(StateDirectory), Auth(Password), Board({"127.0.0.1", 9, "b6E"}, 100, [] {}),
          Timers(StateDirectory, [](char) { return EPressAnswer::Unreachable; }, [] {}),
          Feed(Board, Timers, {"127.0.0.1", 9, "b6E"}),
          Server(THttpSettings{"127.0.0.1", 0, "", "", 2048, 2048},
                 [this](const THttpRequest& Request, TReply Reply) { Routes->Handle(Request, std::move(Reply)); })
    {
        Routes = std::make_unique<TRoutes>(Auth, Checks, Board, Feed, Timers, Server, false);
        Feed.Attach(Server);
        Timers.Start(TBoardRecord{});
        Server.Start(nullptr);
    }
};

// A connection to the service. A blocking connect would be cut short by libFuzzer's own alarm
// signal (EINTR) whenever the listen queue is full for a moment; a service that takes no
// connection for CONNECT_LIMIT is a fault.
constexpr int CONNECT_LIMIT_MS = 5000;

int Connect(uint16_t Port)
{
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Fd < 0) {
        std::perror("socket");
        std::abort();
    }
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
        if (errno != EINPROGRESS) {
            std::perror("connect");
            std::abort();
        }
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CONNECT_LIMIT_MS);
        pollfd Writable{Fd, POLLOUT, 0};
        int Ready = 0;
        while ((Ready = poll(&Writable, 1, 100)) == 0 || (Ready < 0 && errno == EINTR)) {
            if (std::chrono::steady_clock::now() >= Deadline) {
                std::fprintf(stderr, "the service took no connection within %d ms\n", CONNECT_LIMIT_MS);
                std::abort();
            }
        }
        int Error = 0;
        socklen_t Length = sizeof Error;
        if (Ready < 0 || getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0 || Error != 0) {
            std::fprintf(stderr, "connect: %s\n", std::strerror(Ready < 0 ? errno : Error));
            std::abort();
        }
    }
    // Blocking from here on; the answer is read with poll.
    fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) & ~O_NONBLOCK);
    return Fd;
}

TService& Service(bool WithPassword)
{
    static TService* Services[2] = {nullptr, nullptr};
    TService*& Made = Services[WithPassword ? 1 : 0];
    if (Made == nullptr) {
        // The timers' state inside the build, beside the target.
        std::string Template =
            std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/web-fuzz-state.XXXXXX";
        if (mkdtemp(Template.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        // An event stream whose client went away holds its connection until the next heartbeat
        // finds it gone; at the rate of the runs, a few thousand at once.
        rlimit Files{};
        if (getrlimit(RLIMIT_NOFILE, &Files) == 0 && Files.rlim_cur < Files.rlim_max) {
            Files.rlim_cur = Files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &Files);
        }
        Made = new TService(WithPassword ? "fuzz" : "", Template);
    }
    return *Made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size == 0) {
        return 0;
    }
    TService& Web = Service((Data[0] & 1) != 0);
    const int Fd = Connect(Web.Server.Port());
    size_t Sent = 1;
    while (Sent < Size) {
        const ssize_t Count = send(Fd, Data + Sent, Size - Sent, MSG_NOSIGNAL);
        if (Count <= 0) {
            break;
        }
        Sent += static_cast<size_t>(Count);
    }
    shutdown(Fd, SHUT_WR);
    // The answer to its end; an event stream stays open, and is left after a moment.
    std::string Answer;
    for (;;) {
        pollfd Watched{Fd, POLLIN, 0};
        if (poll(&Watched, 1, 50) <= 0) {
            break;
        }
        char Buffer[4096];
        const ssize_t Got = recv(Fd, Buffer, sizeof Buffer, 0);
        if (Got <= 0) {
            break;
        }
        Answer.append(Buffer, static_cast<size_t>(Got));
    }
    close(Fd);
    for (size_t At = Answer.find("\r\n"); At != std::string::npos; At = Answer.find("\r\n", At + 2)) {
        if (strncasecmp(Answer.c_str() + At + 2, "Access-Control-", 15) == 0) {
            std::fprintf(stderr, "a CORS header in the answer:\n%s\n", Answer.c_str());
            std::abort();
        }
    }
    return 0;
}
