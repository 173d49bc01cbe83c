/*
 * Decides who is signed in, counting wrong passwords by client address and keeping sessions by the
 * token handed out for each. Try judges a password but makes no session; that takes a call to
 * NewSession, whose token the other session methods then look up. One mutex guards both maps and
 * the clock. Find and WaitLeft take no lock themselves, so their callers must hold it.
 */
#include "web/Auth.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "web/ClientKey.h"

namespace {

constexpr size_t TOKEN_BYTES = 32;
constexpr size_t KEY_DIGITS = 16;

} // namespace

std::string RandomToken()
{
    unsigned char Bytes[TOKEN_BYTES];
    size_t Got = 0;
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from Got until all 32 are there.
    while (Got < sizeof Bytes) {
        const ssize_t Count = getrandom(Bytes + Got, sizeof Bytes - Got, 0);
        if (Count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        Got += static_cast<size_t>(Count);
    }
    static const char DIGITS[] = "0123456789abcdef";
    std::string Text;
    for (const unsigned char Byte : Bytes) {
        Text += DIGITS[Byte >> 4];
        Text += DIGITS[Byte & 0x0F];
    }
    return Text;
}

bool SameSecret(std::string_view A, std::string_view B)
{
    const size_t Length = std::max(A.size(), B.size());
    // The shorter text is read as if padded with zero bytes, so without this 1 for unequal sizes,
    // "a" would equal "a" followed by a zero byte. The loop does not stop at the first difference,
    // so its length does not tell where that lies.
    unsigned Difference = A.size() == B.size() ? 0 : 1;
    for (size_t i = 0; i < Length; ++i) {
        const auto X = static_cast<unsigned char>(i < A.size() ? A[i] : 0);
        const auto Y = static_cast<unsigned char>(i < B.size() ? B[i] : 0);
        Difference |= static_cast<unsigned>(X ^ Y);
    }
    return Difference == 0;
}

TAuth::TAuth(std::string Password_) : Password(std::move(Password_)), Now([] { return Clock::now(); }) {}

TAuth::~TAuth()
{
    std::fill(Password.begin(), Password.end(), '\0');
}

void TAuth::SetClock(std::function<Clock::time_point()> Clock_)
{
    // Now is called under this same lock, so the clock given must not call back into this object.
    std::lock_guard<std::mutex> Lock(Mutex);
    Now = std::move(Clock_);
}

TAuth::TSession* TAuth::Find(const std::string& Cookie)
{
    if (Cookie.size() != 2 * TOKEN_BYTES) {
        return nullptr;
    }
    // The map is searched by the first 16 digits only; SameSecret then compares all 64, so the
    // search's timing depends on none of the last 48.
    const auto Found = Sessions.find(Cookie.substr(0, KEY_DIGITS));
    if (Found == Sessions.end() || !SameSecret(Found->second.Token, Cookie)) {
        return nullptr;
    }
    if (Now() - Found->second.LastUsed > SESSION_IDLE) {
        Sessions.erase(Found);
        return nullptr;
    }
    return &Found->second;
}

std::optional<std::string> TAuth::Session(const std::string& Cookie)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    TSession* Session = Find(Cookie);
    if (Session == nullptr) {
        return std::nullopt;
    }
    Session->LastUsed = Now();
    return Session->FormToken;
}

std::string TAuth::NewSession()
{
    std::string Token = RandomToken();
    std::lock_guard<std::mutex> Lock(Mutex);
    const auto At = Now();
    for (auto It = Sessions.begin(); It != Sessions.end();) {
        It = At - It->second.LastUsed > SESSION_IDLE ? Sessions.erase(It) : std::next(It);
    }
    // Making room before the insertion keeps the map within MAX_SESSIONS; the session unused for
    // longest goes.
    if (Sessions.size() >= MAX_SESSIONS) {
        Sessions.erase(std::min_element(Sessions.begin(), Sessions.end(), [](const auto& A, const auto& B) {
            return A.second.LastUsed < B.second.LastUsed;
        }));
    }
    Sessions[Token.substr(0, KEY_DIGITS)] = TSession{Token, RandomToken(), At, std::nullopt};
    return Token;
}

void TAuth::EndSession(const std::string& Cookie)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (Find(Cookie) != nullptr) {
        Sessions.erase(Cookie.substr(0, KEY_DIGITS));
    }
}

void TAuth::SetFlash(const std::string& Cookie, TFlash Flash)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (TSession* Session = Find(Cookie)) {
        Session->Flash = std::move(Flash);
    }
}

std::optional<TAuth::TFlash> TAuth::TakeFlash(const std::string& Cookie)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    TSession* Session = Find(Cookie);
    if (Session == nullptr) {
        return std::nullopt;
    }
    std::optional<TFlash> Flash = std::move(Session->Flash);
    // A moved-from optional still counts as holding a value, so without this the next call would
    // return a flash already taken.
    Session->Flash.reset();
    return Flash;
}

std::optional<std::chrono::seconds> TAuth::WaitLeft(const std::string& Key, Clock::time_point At) const
{
    const auto Found = Addresses.find(Key);
    if (Found == Addresses.end() || Found->second.BlockedUntil <= At) {
        return std::nullopt;
    }
    // Rounded up, so 200 ms left is told as 1 s, and never as 0 while the block lasts.
    return std::chrono::ceil<std::chrono::seconds>(Found->second.BlockedUntil - At);
}

std::optional<std::chrono::seconds> TAuth::Limited(const sockaddr_storage& Client)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    return WaitLeft(ClientKey(reinterpret_cast<const sockaddr*>(&Client)), Now());
}

TAuth::TAttempt TAuth::Try(const sockaddr_storage& Client, std::string_view Given)
{
    const std::string Key = ClientKey(reinterpret_cast<const sockaddr*>(&Client));
    std::lock_guard<std::mutex> Lock(Mutex);
    const auto At = Now();
    // A blocked address is turned away before the password is looked at: even the right one is
    // refused, and the try does not lengthen the wait.
    if (const auto Wait = WaitLeft(Key, At)) {
        return {EAttempt::Limited, *Wait};
    }
    // Two empty texts compare equal, so without the first test an empty Password would accept an
    // empty guess.
    const bool Right = !Password.empty() && SameSecret(Given, Password);
    if (Right) {
        Addresses.erase(Key);
        return {EAttempt::Right, {}};
    }
    auto Found = Addresses.find(Key);
    if (Found == Addresses.end()) {
        // An address whose last wrong try lies longer ago than the longest wait is forgotten first.
        for (auto It = Addresses.begin(); It != Addresses.end();) {
            It = At - It->second.LastSeen > LONGEST_WAIT && It->second.BlockedUntil <= At ? Addresses.erase(It)
                                                                                         : std::next(It);
        }
        if (Addresses.size() >= MAX_ADDRESSES) {
            Addresses.erase(std::min_element(Addresses.begin(), Addresses.end(), [](const auto& A, const auto& B) {
                return A.second.LastSeen < B.second.LastSeen;
            }));
        }
        Found = Addresses.emplace(Key, TAddress{}).first;
    }
    TAddress& Address = Found->second;
    ++Address.Wrong;
    Address.LastSeen = At;
    if (Address.Wrong >= FREE_TRIES) {
        // The wait doubles from 1 s: three wrong tries past FREE_TRIES give 1 << 3 = 8 s, if
        // LONGEST_WAIT allows it. The cap of 20 keeps the shift in range however high Wrong
        // climbs.
        const unsigned Doublings = std::min(Address.Wrong - FREE_TRIES, 20u);
        const auto Wait = std::min<std::chrono::seconds>(std::chrono::seconds(1LL << Doublings), LONGEST_WAIT);
        Address.BlockedUntil = At + Wait;
    }
    return {EAttempt::Wrong, {}};
}
