/*
 * Limits the rate of log lines with one waiting line and a count; Tick must be called regularly,
 * or a waiting line stays unshown until a later Note.
 */
#include "mqtt/LogThrottle.h"

namespace {
constexpr std::chrono::seconds INTERVAL{1};
}

std::optional<std::string> TLogThrottle::Note(const std::string& Text, Clock::time_point Now)
{
    if (LastShown && Now - *LastShown < INTERVAL) {
        if (Waiting) {
            ++NotShown;
        } else {
            Waiting = Text;
        }
        return std::nullopt;
    }
    LastShown = Now;
    if (Waiting) {
        // The older one first; this one waits its second.
        std::string Line = TakeWaiting();
        Waiting = Text;
        return Line;
    }
    return Text;
}

std::optional<std::string> TLogThrottle::Tick(Clock::time_point Now)
{
    if (!Waiting || (LastShown && Now - *LastShown < INTERVAL)) {
        return std::nullopt;
    }
    LastShown = Now;
    return TakeWaiting();
}

// Waiting must be set. If A, B and C follow a shown line within its second, A waits, NotShown
// reaches 2, and A comes out with '(2 more ignored messages not shown)'.
std::string TLogThrottle::TakeWaiting()
{
    std::string Line = *Waiting;
    Waiting.reset();
    if (NotShown > 0) {
        Line += " (" + std::to_string(NotShown) + (NotShown == 1 ? " more ignored message" : " more ignored messages") +
                " not shown)";
        NotShown = 0;
    }
    return Line;
}
