#pragma once

#include <chrono>
#include <optional>
#include <string>

// What the log says about the broker connection: each condition (the broker cannot be reached,
// refuses the login, fails the TLS handshake, drops the connection right after the login, ...)
// once when it starts, again only when its reason changes, and once when it ends with how long it
// lasted and how many attempts it took; never a line per attempt. Used on the bridge's network
// thread only.
class TBrokerCondition {
public:
    using Clock = std::chrono::steady_clock;

    // Notice: the end of a condition.
    enum class ELevel { Error, Warning, Notice, Info };
    struct TLine {
        ELevel Level;
        std::string Text;
    };

    explicit TBrokerCondition(std::string BrokerName);

    // An attempt that ended before the broker accepted the login. Error is true for a reason that
    // a user must mend (a refused login, a certificate that does not verify), false for one that
    // passes by itself (nothing listening, no answer). NameServer: the broker's name could not be
    // looked up, so no broker was tried, and the line blames the name server (Reason says how).
    std::optional<TLine> AttemptFailed(const std::string& Reason, bool Error, Clock::time_point Now,
                                       bool NameServer = false);
    // The broker accepted the login; nothing while it drops each connection right after it.
    std::optional<TLine> Connected(Clock::time_point Now);
    // A connection that was up ended unasked.
    TLine Lost(const std::string& Reason, Clock::time_point Now);
    // A connection ended unasked before it lasted (TMqttClient: a minute): the first is told as a
    // loss, the second in a row as the condition, the rest not.
    std::optional<TLine> LostEarly(const std::string& Reason, Clock::time_point Now);
    // The connection has lasted: the end of the condition of early drops, if there was one.
    std::optional<TLine> Lasted(Clock::time_point Now);

    // "45 s", "3 min", "2 h 5 min".
    static std::string Duration(Clock::duration Length);

private:
    std::string BrokerName;
    bool EverConnected = false;
    bool Down = false;
    Clock::time_point DownSince;
    unsigned Attempts = 0;
    std::string Reason;
    // Connections lost before they lasted, in a row, and since when.
    unsigned EarlyDrops = 0;
    Clock::time_point DroppingSince;
};
