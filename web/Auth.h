#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Who may press: the password, the sessions the sign-in makes, and the limit on wrong passwords.
// Sessions live in this process's memory only: a restart signs everyone out. Any thread.
//
// Without a password (the service listens on loopback only) nobody signs in: every request counts
// as signed in, and a session is still made for a page, so that its forms carry a form token.

// 32 random bytes from the kernel (getrandom), as 64 hex digits.
std::string RandomToken();
// Whether A and B are equal, in a time that depends on their lengths only, never on where they
// differ.
bool SameSecret(std::string_view A, std::string_view B);

class TAuth {
public:
    using Clock = std::chrono::steady_clock;

    // How long a session lasts without being used.
    static constexpr std::chrono::hours SESSION_IDLE{24 * 30};
    // Wrong passwords from one address (IPv6: its /64) before the back-off starts, and the
    // back-off's longest wait; it doubles from a second with each further wrong one.
    static constexpr unsigned FREE_TRIES = 5;
    static constexpr std::chrono::seconds LONGEST_WAIT{15 * 60};
    // The tables' bounds: the oldest entry goes when a new one comes to a full table.
    static constexpr size_t MAX_SESSIONS = 1024;
    static constexpr size_t MAX_ADDRESSES = 4096;

    struct TFlash {
        char Socket = 'a';
        std::string Text;
        bool Good = false;
    };

    // Password empty: none (see above).
    explicit TAuth(std::string Password);
    TAuth(const TAuth&) = delete;
    TAuth& operator=(const TAuth&) = delete;
    ~TAuth();

    bool PasswordSet() const { return !Password.empty(); }

    // The session a cookie names, used now; nothing when it names none or one that expired.
    // Returns its form token.
    std::optional<std::string> Session(const std::string& Cookie);
    // A new session: the cookie's value.
    std::string NewSession();
    void EndSession(const std::string& Cookie);
    void SetFlash(const std::string& Cookie, TFlash Flash);
    std::optional<TFlash> TakeFlash(const std::string& Cookie);

    // How a password given by Client (a sign-in form, an Authorization header) was taken.
    enum class EAttempt { Right, Wrong, Limited };
    struct TAttempt {
        EAttempt Outcome = EAttempt::Wrong;
        // Limited: how long the address must wait.
        std::chrono::seconds RetryAfter{0};
    };
    TAttempt Try(const sockaddr_storage& Client, std::string_view Given);
    // The wait that Client must sit out before its next try, when it must.
    std::optional<std::chrono::seconds> Limited(const sockaddr_storage& Client);

    // Tests only: the clock the limits and sessions are read against.
    void SetClock(std::function<Clock::time_point()> Now);

private:
    struct TSession {
        std::string Token;
        std::string FormToken;
        Clock::time_point LastUsed;
        std::optional<TFlash> Flash;
    };
    struct TAddress {
        unsigned Wrong = 0;
        Clock::time_point BlockedUntil;
        Clock::time_point LastSeen;
    };

    // The session of Cookie, checked against its whole token. Mutex held.
    TSession* Find(const std::string& Cookie);
    std::optional<std::chrono::seconds> WaitLeft(const std::string& Key, Clock::time_point Now) const;

    std::string Password;
    std::function<Clock::time_point()> Now;
    std::mutex Mutex;
    // By the token's first 16 digits, so that finding one compares nothing secret.
    std::map<std::string, TSession> Sessions;
    std::map<std::string, TAddress> Addresses;
};
