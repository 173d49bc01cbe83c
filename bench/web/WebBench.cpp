// The shipped plonder-web against a vexasim --log of its own, in a network namespace of its own:
//  - a press's POST /api/v1/sockets/c, on a kept connection with the API's token, to the daemon's
//    receipt of the press's first request (its log's system-clock time), 100 presses, On and Off
//    in turn; beside it the same press by plonder-switch, its process start included, as a
//    script makes it. Goal: the service's median under 2 ms.
//  - the page's bytes: the control page as a signed-in browser gets it and every asset it loads
//    (style, script, icon, manifest). Goal: under 30 KB.
//  - 1,000 open event streams (8 a client address): the time from a press's POST until the last
//    stream has the state that shows it, the service's resident memory with them open, and its
//    processor time over 10 s while they stay open and idle. Goal: no processor time between
//    heartbeats.
// Fails when a goal is missed.
#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tests/support/RawHttp.h"
#include "tests/browser/WebService.h"
#include "bench/PressTiming.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonLog.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/SimProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace presstiming;
using namespace webtest;

constexpr int PRESSES = 100;
constexpr int STREAMS = 1000;
constexpr int STREAMS_PER_ADDRESS = 8;
constexpr double TARGET_MEDIAN_MS = 2.0;
constexpr size_t TARGET_PAGE_BYTES = 30 * 1024;
const std::string PASSWORD = "benchmark password";
std::string PressBody(bool On)
{
    return On ? "{\"state\":\"on\"}" : "{\"state\":\"off\"}";
}

// The first request at the daemon from index From on, whatever it is: its time of arrival.
int64_t WaitForAnyRequest(const std::string& Log, size_t From)
{
    const auto Deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        const auto Requests = ReadRequests(Log);
        if (Requests.size() > From) {
            return Requests[From].TimeUs;
        }
        if (std::chrono::steady_clock::now() > Deadline) {
            throw std::runtime_error("the daemon received nothing");
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Press latencies, and in Looks the time to the look's first read (the first request of all).
std::vector<double> MeasureService(TWebService& Service, const std::string& Log, size_t& Seen,
                                   std::vector<double>& Looks)
{
    THttpConnection Connection(Service.Port);
    auto Press = [&](bool On) {
        Connection.Send(Request("POST", "/api/v1/sockets/c", Service.Port,
                                {"Authorization: Bearer " + PASSWORD, "Content-Type: application/json"}, PressBody(On),
                                false));
        const auto Answer = Connection.Read(20s);
        if (!Answer || Answer->Status != 200) {
            throw std::runtime_error("the press failed: " + (Answer ? Answer->Body : std::string("no answer")));
        }
    };
    // Unmeasured: the connection to the daemon made, the first look done.
    Press(false);
    Seen = ReadRequests(Log).size();
    std::vector<double> Latencies;
    for (int Number = 0; Number < PRESSES; ++Number) {
        const bool On = Number % 2 == 0;
        const int64_t Sent = NowUs();
        Press(On);
        Looks.push_back(double(WaitForAnyRequest(Log, Seen) - Sent) / 1000.0);
        Latencies.push_back(PressArrived(Log, Seen, On, Sent));
    }
    return Latencies;
}

// The control page and the assets it names, as a browser loads them.
size_t MeasurePage(TWebService& Service)
{
    const std::string Session = SignIn(Service.Port, PASSWORD);
    const THttpResponse Page = Exchange(Service.Port, Request("GET", "/", Service.Port, {"Cookie: " + Session}));
    if (Page.Status != 200) {
        throw std::runtime_error("the page: " + std::to_string(Page.Status));
    }
    size_t Total = Page.Body.size();
    std::printf("page bytes: / %zu", Page.Body.size());
    for (const char* Asset : {"/style.css", "/app.js", "/icon.svg", "/manifest.webmanifest"}) {
        if (Page.Body.find(std::string("\"") + Asset + "\"") == std::string::npos) {
            continue;
        }
        const THttpResponse Answer = Exchange(Service.Port, Request("GET", Asset, Service.Port));
        if (Answer.Status != 200) {
            throw std::runtime_error(std::string(Asset) + ": " + std::to_string(Answer.Status));
        }
        std::printf(", %s %zu", Asset, Answer.Body.size());
        Total += Answer.Body.size();
    }
    std::printf("; total %zu bytes (%.1f KB)\n", Total, double(Total) / 1024.0);
    const THttpResponse Icon = Exchange(Service.Port, Request("GET", "/icon-192.png", Service.Port));
    std::printf("  the home-screen icon, loaded only when the page is added: /icon-192.png %zu bytes\n",
                Icon.Body.size());
    return Total;
}

struct TStreamFigures {
    double LastHasItMs = 0;
    double MedianHasItMs = 0;
    // The last stream's time less the POST's own answer (the press's 300 ms hold is in both).
    double LastAfterAnswerMs = 0;
    long ResidentKiB = 0;
    long IdleTicks = 0;
    long IdleSeconds = 10;
};

// Reads every stream until each has seen Wanted in an event after its first, or Timeout; the
// time at which each did (steady clock), 0 for one that did not.
std::vector<std::chrono::steady_clock::time_point>
ReadAll(std::vector<std::unique_ptr<THttpConnection>>& Streams, const std::string& Wanted, std::chrono::seconds Timeout)
{
    const int Poll = epoll_create1(EPOLL_CLOEXEC);
    for (size_t Index = 0; Index < Streams.size(); ++Index) {
        epoll_event Event{};
        Event.events = EPOLLIN;
        Event.data.u64 = Index;
        epoll_ctl(Poll, EPOLL_CTL_ADD, Streams[Index]->Descriptor(), &Event);
    }
    std::vector<std::chrono::steady_clock::time_point> Seen(Streams.size());
    std::vector<std::string> Text(Streams.size());
    size_t Left = Streams.size();
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    std::vector<epoll_event> Ready(256);
    while (Left > 0 && std::chrono::steady_clock::now() < Deadline) {
        const int Count = epoll_wait(Poll, Ready.data(), static_cast<int>(Ready.size()), RemainingMs(Deadline));
        const auto Now = std::chrono::steady_clock::now();
        for (int I = 0; I < Count; ++I) {
            const size_t Index = Ready[I].data.u64;
            char Buffer[16384];
            const ssize_t Got = read(Streams[Index]->Descriptor(), Buffer, sizeof Buffer);
            if (Got <= 0) {
                epoll_ctl(Poll, EPOLL_CTL_DEL, Streams[Index]->Descriptor(), nullptr);
                continue;
            }
            Text[Index].append(Buffer, static_cast<size_t>(Got));
            if (Seen[Index] == std::chrono::steady_clock::time_point() &&
                Text[Index].find(Wanted) != std::string::npos) {
                Seen[Index] = Now;
                --Left;
                epoll_ctl(Poll, EPOLL_CTL_DEL, Streams[Index]->Descriptor(), nullptr);
            }
        }
    }
    close(Poll);
    return Seen;
}

TStreamFigures MeasureStreams(TWebService& Service)
{
    const std::string Get = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Service.Port) +
                            "\r\nAuthorization: Bearer " + PASSWORD + "\r\nAccept: text/event-stream\r\n\r\n";
    // C off first, so that the press below changes it.
    Exchange(Service.Port, Request("POST", "/api/v1/sockets/c", Service.Port,
                                   {"Authorization: Bearer " + PASSWORD, "Content-Type: application/json"},
                                   PressBody(false)));
    std::vector<std::unique_ptr<THttpConnection>> Streams;
    for (int Stream = 0; Stream < STREAMS; ++Stream) {
        const int Host = 1 + Stream / STREAMS_PER_ADDRESS;
        Streams.push_back(std::make_unique<THttpConnection>(Service.Port, "127.0.3." + std::to_string(Host)));
        Streams.back()->Send(Get);
    }
    // Every stream's first event, the whole state.
    const auto First = ReadAll(Streams, "event: state", 60s);
    const size_t Open = static_cast<size_t>(std::count_if(First.begin(), First.end(), [](auto T) {
        return T != std::chrono::steady_clock::time_point();
    }));
    if (Open != Streams.size()) {
        throw std::runtime_error(std::to_string(Streams.size() - Open) + " of the streams had no first event");
    }
    TStreamFigures Figures;
    Figures.ResidentKiB = Service.ResidentKiB();
    // Idle: nothing changes; only heartbeats may be due.
    const long TicksBefore = Service.CpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(Figures.IdleSeconds));
    Figures.IdleTicks = Service.CpuTicks() - TicksBefore;

    const auto Sent = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point Answered;
    std::thread Press([&] {
        Exchange(Service.Port, Request("POST", "/api/v1/sockets/c", Service.Port,
                                       {"Authorization: Bearer " + PASSWORD, "Content-Type: application/json"},
                                       PressBody(true)));
        Answered = std::chrono::steady_clock::now();
    });
    // The state that shows C on (the event with "pressing" comes first, then this one).
    const auto HasIt = ReadAll(Streams, "\"socket\":\"c\",\"label\":\"C\",\"state\":\"on\"", 60s);
    Press.join();
    std::vector<double> Delays;
    for (const auto At : HasIt) {
        if (At == std::chrono::steady_clock::time_point()) {
            throw std::runtime_error("a stream never had the press");
        }
        Delays.push_back(std::chrono::duration<double, std::milli>(At - Sent).count());
    }
    Figures.LastHasItMs = *std::max_element(Delays.begin(), Delays.end());
    Figures.LastAfterAnswerMs =
        Figures.LastHasItMs - std::chrono::duration<double, std::milli>(Answered - Sent).count();
    Figures.MedianHasItMs = Percentile(Delays, 0.5);
    return Figures;
}

} // namespace

int main()
{
    if (const std::string& WhyNot = EnterPrivateNetwork(); !WhyNot.empty()) {
        std::fprintf(stderr, "bench_web: needs a private network namespace: %s\n", WhyNot.c_str());
        return 1;
    }
    try {
        RaiseDescriptorLimit();
        std::string Directory = std::string(BENCH_SCRATCH_DIRECTORY) + "/run.XXXXXX";
        if (mkdtemp(Directory.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        const std::string Log = Directory + "/vexasim.jsonl";
        simtest::TSimProcess Daemon({"--quiet", "--log", Log});
        TWebService Service(Directory, Daemon.Port, PASSWORD);
        if (!WaitForBoard(Service.Port, PASSWORD)) {
            throw std::runtime_error("the service never reached the board");
        }
        size_t Seen = 0;
        std::vector<double> Looks;
        const std::vector<double> Served = MeasureService(Service, Log, Seen, Looks);
        const std::vector<double> Switched = MeasurePlonderSwitch(SWITCH_PATH, Daemon.Port, Log, Seen, PRESSES);
        const size_t PageBytes = MeasurePage(Service);
        const TStreamFigures Streams = MeasureStreams(Service);

        Report("POST /api/v1/sockets/c -> daemon", Served);
        Report("  -> the look's first read", Looks);
        Report("plonder-switch started -> daemon", Switched);
        const double Median = Percentile(Served, 0.5);
        std::printf("ratio plonder-web / plonder-switch (median) = %.2f\n", Median / Percentile(Switched, 0.5));
        std::printf("%d event streams: the press's state reached the last %.1f ms after its POST (median %.1f ms), "
                    "%.1f ms after the POST's answer; resident memory %ld KiB; processor time idle over %ld s: %ld "
                    "ticks of %ld a second\n",
                    STREAMS, Streams.LastHasItMs, Streams.MedianHasItMs, Streams.LastAfterAnswerMs,
                    Streams.ResidentKiB, Streams.IdleSeconds, Streams.IdleTicks, sysconf(_SC_CLK_TCK));
        const bool MedianMet = Median < TARGET_MEDIAN_MS;
        const bool PageMet = PageBytes < TARGET_PAGE_BYTES;
        // One heartbeat to each of the streams may fall into the 10 s.
        const bool IdleMet = Streams.IdleTicks <= 2;
        std::printf("target: median < %.0f ms: %s; page < %zu KB: %s; idle with the streams open: %s\n",
                    TARGET_MEDIAN_MS, MedianMet ? "met" : "MISSED", TARGET_PAGE_BYTES / 1024, PageMet ? "met" : "MISSED",
                    IdleMet ? "met" : "MISSED");
        Service.Stop(SIGTERM);
        std::filesystem::remove_all(Directory);
        return MedianMet && PageMet && IdleMet ? 0 : 1;
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "bench_web: %s\n", Error.what());
        return 1;
    }
}
