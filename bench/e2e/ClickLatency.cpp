// Clicks the real window 100 times with synthetic X input and reads, from the simulated daemon's
// packet log, how long each click took to reach the daemon (its first request, the look's read,
// and its first press request, which the look delays), and how long the lines were held.
// PLONDER_BENCH_PLONDER, when set, names another build of the window to measure (an older one, to
// compare).
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonLog.h"
#include "tests/support/PlonderLayout.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/SimProcess.h"
#include "tests/support/XServer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr int CLICKS = 100;
// GetPort: the read with which a press of the window is confirmed after its release.
constexpr int FUNCTION_GET_PORT = 2;
// Centres of "C On" and "C Off" on the screen.
const int ON_X = layout::WINDOW_LEFT + layout::ButtonCentre("C On").X;
const int OFF_X = layout::WINDOW_LEFT + layout::ButtonCentre("C Off").X;
// Taken from "C On" but used for both buttons, so the two must stay in one row.
const int ROW_Y = layout::WINDOW_TOP + layout::ButtonCentre("C On").Y;

// System clock, not steady clock, because the result is subtracted from times that another process
// wrote to the log.
int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The daemon's requests once there are Count of them; fewer within 20 s end the benchmark.
std::vector<TLoggedRequest> RequestsAtLeast(const std::string& Log, std::size_t Count)
{
    auto Requests = WaitForRequests(Log, Count);
    if (Requests.size() < Count) {
        throw std::runtime_error("the daemon saw " + std::to_string(Requests.size()) + " of " + std::to_string(Count) +
                                 " requests");
    }
    return Requests;
}

// Any viewable child of the root window counts, whatever its title, so this works only while
// nothing else shows a window on the display.
bool WindowShown(Display* X)
{
    Window Root = 0, Parent = 0, *Children = nullptr;
    unsigned Count = 0;
    bool Shown = false;
    if (XQueryTree(X, DefaultRootWindow(X), &Root, &Parent, &Children, &Count)) {
        for (unsigned Index = 0; Index < Count; ++Index) {
            XWindowAttributes Attributes;
            Shown =
                Shown || (XGetWindowAttributes(X, Children[Index], &Attributes) && Attributes.map_state == IsViewable);
        }
        XFree(Children);
    }
    return Shown;
}

// Sorts its own copy, leaving the caller's order alone. For 50 values it takes index 25, the upper
// of the two middle ones. Values must not be empty.
double Median(std::vector<double> Values)
{
    std::sort(Values.begin(), Values.end());
    return Values[Values.size() / 2];
}

// The value below which 99 % of Values lie (the nearest rank).
double Percentile99(std::vector<double> Values)
{
    std::sort(Values.begin(), Values.end());
    const std::size_t Rank = (Values.size() * 99 + 99) / 100;
    return Values[std::min(Values.size(), std::max<std::size_t>(Rank, 1)) - 1];
}

bool IsPressRequest(const TLoggedRequest& Request)
{
    return Request.FunctionID == 3;
}

} // namespace

int main()
{
    // The shipped program, on the port it was built for, in a network namespace of our own.
    if (const std::string& WhyNot = EnterPrivateNetwork(); !WhyNot.empty()) {
        std::fprintf(stderr, "bench_click_latency: needs a private network namespace: %s\n", WhyNot.c_str());
        return 1;
    }
    try {
        TXServer Server;
        std::string Directory = (std::filesystem::temp_directory_path() / "plonder-bench-XXXXXX").string();
        if (!mkdtemp(Directory.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        const std::string Log = Directory + "/vexasim.jsonl";
        simtest::TSimProcess Daemon({"--quiet", "--port", std::to_string(PLONDER_PORT), "--log", Log});
        const char* Other = std::getenv("PLONDER_BENCH_PLONDER");
        TChildProcess Program({Other != nullptr && *Other != '\0' ? Other : PLONDER_EXE}, OnDisplay(Server.Display()));

        std::unique_ptr<Display, decltype(&XCloseDisplay)> X(XOpenDisplay(Server.Display().c_str()), XCloseDisplay);
        if (!X) {
            throw std::runtime_error("cannot open the display");
        }
        RequestsAtLeast(Log, 6);
        const auto Deadline = std::chrono::steady_clock::now() + 20s;
        while (!WindowShown(X.get())) {
            if (std::chrono::steady_clock::now() > Deadline) {
                throw std::runtime_error("the window did not appear");
            }
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(500ms);
        // Whatever the window sent at its start.
        std::size_t Seen = ReadRequests(Log).size();

        std::vector<double> Latencies, PressLatencies, EndLatencies, Confirmations, Deviations;
        int HeldWithin = 0;
        for (int Click = 0; Click < CLICKS; ++Click) {
            XTestFakeMotionEvent(X.get(), -1, Click % 2 == 0 ? ON_X : OFF_X, ROW_Y, CurrentTime);
            XTestFakeButtonEvent(X.get(), 1, True, CurrentTime);
            XSync(X.get(), False);
            // The button is clicked when it is released.
            XTestFakeButtonEvent(X.get(), 1, False, CurrentTime);
            XSync(X.get(), False);
            const int64_t Released = NowUs();
            // The click's requests: any reads first, then the press's four.
            std::vector<TLoggedRequest> Requests;
            std::size_t Presses = 0;
            for (std::size_t Count = Seen + 4; Presses < 4; ++Count) {
                Requests = RequestsAtLeast(Log, Count);
                Presses = static_cast<std::size_t>(
                    std::count_if(Requests.begin() + static_cast<long>(Seen), Requests.end(), IsPressRequest));
            }
            // The read that confirms the press follows its release at once, where the build has one.
            std::this_thread::sleep_for(50ms);
            Requests = ReadRequests(Log);
            const TLoggedRequest* First = &Requests[Seen];
            const auto SequenceAt =
                std::find_if(Requests.begin() + static_cast<long>(Seen), Requests.end(), IsPressRequest);
            const TLoggedRequest* Sequence = &*SequenceAt;
            const bool Confirmed = SequenceAt + 4 < Requests.end() && SequenceAt[4].FunctionID == FUNCTION_GET_PORT;
            const TLoggedRequest* End = Confirmed ? &SequenceAt[4] : &Sequence[3];
            Seen = static_cast<std::size_t>(SequenceAt - Requests.begin()) + (Confirmed ? 5 : 4);
            const double Hold = double(Sequence[2].TimeUs - Sequence[1].TimeUs) / 1000.0;
            Latencies.push_back(double(First->TimeUs - Released) / 1000.0);
            PressLatencies.push_back(double(Sequence[0].TimeUs - Released) / 1000.0);
            EndLatencies.push_back(double(End->TimeUs - Released) / 1000.0);
            Confirmations.push_back(double(End->TimeUs - Sequence[3].TimeUs) / 1000.0);
            Deviations.push_back(Hold - 300.0);
            HeldWithin += Hold >= 300.0 && Hold <= 305.0;
            std::this_thread::sleep_for(50ms);
        }
        std::filesystem::remove_all(Directory);

        std::printf("clicks                         %d\n", CLICKS);
        std::printf("click to first request, ms     median %.3f  p99 %.3f  max %.3f  (target: median < 5)\n",
                    Median(Latencies), Percentile99(Latencies), *std::max_element(Latencies.begin(), Latencies.end()));
        std::printf("click to first press request   median %.3f  p99 %.3f  max %.3f\n", Median(PressLatencies),
                    Percentile99(PressLatencies), *std::max_element(PressLatencies.begin(), PressLatencies.end()));
        std::printf("click to its last request      median %.3f  p99 %.3f  max %.3f\n", Median(EndLatencies),
                    Percentile99(EndLatencies), *std::max_element(EndLatencies.begin(), EndLatencies.end()));
        std::printf("last release to confirming read median %.3f  p99 %.3f  max %.3f\n", Median(Confirmations),
                    Percentile99(Confirmations), *std::max_element(Confirmations.begin(), Confirmations.end()));
        std::printf("hold deviation from 300 ms, ms median %.3f  min %.3f  max %.3f\n", Median(Deviations),
                    *std::min_element(Deviations.begin(), Deviations.end()),
                    *std::max_element(Deviations.begin(), Deviations.end()));
        std::printf("holds within 300-305 ms        %d/%d (%.0f%%, target: all on an idle machine)\n", HeldWithin,
                    CLICKS, 100.0 * HeldWithin / CLICKS);
        return 0;
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "bench_click_latency: %s\n", Error.what());
        return 1;
    }
}
