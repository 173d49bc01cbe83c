/*
 * Runs the web service from its command line to an orderly stop. Options, password and TLS files
 * are read first; then the board service, timers, state feed, routes, HTTP server and record watch
 * are built and joined by callbacks. Requests go from the server to the routes, and changes of the
 * board, the timers or the record reach the feed. Some callbacks go through pointers that are
 * filled in later, so construction, start and stop each depend on their order. The main thread
 * then only waits for a stop signal.
 */
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>

#include "notify/ServiceLog.h"
#include "notify/ServiceNotify.h"
#include "press/BoardRecord.h"
#include "press/RecordWatch.h"
#include "stopsignals/StopSignals.h"
#include "web/Auth.h"
#include "web/BoardService.h"
#include "web/HttpServer.h"
#include "web/RequestChecks.h"
#include "web/Routes.h"
#include "web/StateFeed.h"
#include "web/Timers.h"
#include "web/WebOptions.h"

namespace {

constexpr int EXIT_OK = 0;
// For an exception once the command line was accepted; a password or TLS file that cannot be used
// still counts as usage, status 2.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Descriptors beside the connections: the listen socket, epoll, the daemon's connection, the
// record watch, the timers' files and the standard ones.
constexpr rlim_t SPARE_DESCRIPTORS = 64;

// Each connection is a descriptor: the soft limit (often 1024) is raised towards the hard one, and
// the connection limit lowered to what the descriptors allow.
unsigned RaiseDescriptorLimit(unsigned Connections)
{
    rlimit Limit{};
    if (getrlimit(RLIMIT_NOFILE, &Limit) != 0) {
        return Connections;
    }
    // For the default of 2048 connections this is 2112.
    const rlim_t Wanted = Connections + SPARE_DESCRIPTORS;
    if (Limit.rlim_cur < Wanted) {
        Limit.rlim_cur = std::min(Wanted, Limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &Limit);
        // Read again because setrlimit may fail: the limit really in force decides below.
        getrlimit(RLIMIT_NOFILE, &Limit);
    }
    if (Limit.rlim_cur < Wanted) {
        // A hard limit of 1024 leaves 960 connections. At 64 or fewer the unsigned subtraction
        // would give 0 or wrap to a huge number, so 1 is used.
        const auto Allowed = static_cast<unsigned>(Limit.rlim_cur > SPARE_DESCRIPTORS ? Limit.rlim_cur - SPARE_DESCRIPTORS : 1);
        LogWarning("only " + std::to_string(Limit.rlim_cur) + " descriptors may be open: at most " +
                   std::to_string(Allowed) + " connections");
        return Allowed;
    }
    return Connections;
}

std::string Url(const TWebOptions& Options, uint16_t Port)
{
    const bool V6 = Options.Listen.find(':') != std::string::npos;
    return std::string(Options.TlsCert.empty() ? "http" : "https") + "://" +
           (V6 ? "[" + Options.Listen + "]" : Options.Listen) + ":" + std::to_string(Port) + "/";
}

} // namespace

int main(int argc, char** argv)
{
    SetLogProgram("plonder-web");
    TWebOptions Options;
    std::string Password;
    THttpSettings Http;
    try {
        Options = ParseWebOptions(argc, argv);
        // Help and version must work without a readable password or certificate.
        if (!Options.Help && !Options.Version) {
            if (!Options.PasswordFile.empty()) {
                Password = ReadPasswordFile(Options.PasswordFile);
            }
            if (!Options.TlsCert.empty()) {
                Http.TlsCert = ReadOptionFile("tls-cert", Options.TlsCert);
                Http.TlsKey = ReadOptionFile("tls-key", Options.TlsKey);
            }
        }
    } catch (const EUsage& Error) {
        LogError(Error.what());
        std::cerr << WebUsage() << std::endl;
        return EXIT_USAGE;
    }
    if (Options.Help) {
        std::cout << WebHelp() << std::endl;
        return EXIT_OK;
    }
    if (Options.Version) {
        std::cout << WebVersion() << std::endl;
        return EXIT_OK;
    }

    // Writing to a connection the client has closed would otherwise end the process; now the write
    // fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    Http.Address = Options.Listen;
    Http.Port = Options.ListenPort;
    Http.MaxConnections = RaiseDescriptorLimit(Options.MaxConnections);
    // Follows the lowered total: if descriptors allow only 100 connections, the default of 256
    // becomes 100.
    Http.MaxConnectionsPerAddress = std::min(Options.MaxConnectionsPerAddress, Http.MaxConnections);
    const TBoardAddress Address{Options.Host, Options.Port, Options.UID};
    try {
        // Before any thread starts: see TStopSignals.
        TStopSignals Signals;
        SetBoardRecordSink([](const std::string& Text) { LogWarning(Text); });
        TAuth Auth(Password);
        // Overwrites main's own copy once Auth has been built from it; nothing below may use
        // Password.
        std::fill(Password.begin(), Password.end(), '\0');
        const TRequestChecks Checks(Options.Listen, Options.ServerNames, !Http.TlsCert.empty());

        // Built in the order they use each other; the HTTP server, whose loop reaches everything,
        // is stopped first, the board's thread last.
        // Set before any thread that calls them starts (the board's, the timers', the watch's).
        TStateFeed* FeedOf = nullptr;
        TTimers* TimersOf = nullptr;
        TBoardService* BoardOf = nullptr;
        std::atomic<bool> WasReachable{false};
        // The callback follows all three pointers without a null test, so Board.Start must stay
        // below their assignments.
        TBoardService Board(Address, Options.TimeoutMs, [&] {
            FeedOf->Changed();
            // An Off that a timer could not make is tried at once when the board is back.
            const bool Reachable = BoardOf->View().Reachable;
            // exchange returns the previous value, so RetryNow runs only on a change from false to
            // true, the first contact after startup included.
            if (WasReachable.exchange(Reachable) != Reachable && Reachable) {
                TimersOf->RetryNow();
            }
        });
        BoardOf = &Board;
        TTimers::TOptions TimerOptions;
        TimerOptions.Log = [](int Priority, const std::string& Text) {
            (Priority <= 3 ? LogError : Priority == 4 ? LogWarning : Priority == 5 ? LogNotice : LogInfo)(Text);
        };
        TTimers Timers(
            Options.StateDirectory, [&Board](char Socket) { return Board.Press(Socket, 0, "timer"); },
            [&FeedOf] {
                // Feed is built after Timers, so a change reported before FeedOf is set is
                // dropped.
                if (FeedOf != nullptr) {
                    FeedOf->Changed();
                }
            },
            TimerOptions);
        TimersOf = &Timers;
        TStateFeed Feed(Board, Timers, Address);
        // Routes needs the server and the server's handler needs Routes. The handler holds a
        // reference to this still empty pointer, which must be filled before Server.Start.
        std::unique_ptr<TRoutes> Routes;
        THttpServer Server(Http, [&Routes](const THttpRequest& Request, TReply Reply) {
            Routes->Handle(Request, std::move(Reply));
        });
        Routes = std::make_unique<TRoutes>(Auth, Checks, Board, Feed, Timers, Server, !Http.TlsCert.empty());
        Feed.Attach(Server);
        FeedOf = &Feed;
        TRecordWatch Watch(Address, [&Feed, &Timers](const TBoardRecord& Record) {
            // Timers take the record first, so the feed, which was given Timers, can find them
            // already up to date.
            Timers.RecordChanged(Record);
            Feed.RecordChanged(Record);
        });

        // The first record is handed on by hand, so feed and timers have a state before the board
        // runs. The server starts last, when a request finds everything behind it started.
        const TBoardRecord Record = Watch.Start();
        Feed.RecordChanged(Record);
        Timers.Start(Record);
        Board.Start();
        // Asks the server for the port, since ListenPort may be 0 for any free one.
        const std::string Serving = Url(Options, Server.Port());
        // The text is put together at each call, so it tells the board's state at that moment.
        Server.Start([&Board, Serving, &Options] {
            const TBoardView View = Board.View();
            return "serving " + Serving + "; board " + Options.UID +
                   (View.Reachable ? " reachable" : " cannot be reached: " + View.Problem);
        });
        LogInfo("serving " + Serving);

        const int Signal = Signals.Wait();
        LogInfo(std::string("stopping on ") + TStopSignals::Name(Signal));
        NotifyStopping();
        // A press in progress finishes and is answered; nothing starts after it.
        Board.StopPresses();
        // Timers, server and watch stop while Board still exists and its thread runs, because
        // timers and routes call into it.
        Timers.Stop();
        Server.Stop();
        Watch.Stop();
        Board.Stop();
        LogInfo("stopped");
    } catch (const std::exception& Error) {
        LogError(Error.what());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}
