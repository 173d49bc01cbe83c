#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "web/Auth.h"
#include "web/BoardService.h"
#include "web/HttpServer.h"
#include "web/RequestChecks.h"
#include "web/StateFeed.h"
#include "web/Timers.h"

// Every request of the service, on the HTTP loop thread: the checks that every request passes
// first (Host, then for a POST its Origin and Sec-Fetch-Site, then the body's size), in one place
// before any route, then the route: the page and its forms, the sign-in, the assets, the event
// stream and the JSON API. A press is answered from the press thread once it ended.
class TRoutes {
public:
    TRoutes(TAuth& Auth, const TRequestChecks& Checks, TBoardService& Board, TStateFeed& Feed, TTimers& Timers,
            THttpServer& Server, bool Tls);

    void Handle(const THttpRequest& Request, TReply Reply);

private:
    // Who sent a request: signed in (by a session, a password in the Authorization header, or
    // because no password is set), and the session's cookie and form token when it has one.
    struct TWho {
        bool SignedIn = false;
        std::optional<std::string> Cookie;
        std::string FormToken;
        // A wrong Authorization header: the answer to give (401 or 429) and its wait.
        std::optional<TAuth::TAttempt> BadBearer;
    };
    TWho Identify(const THttpRequest& Request, bool TakeBearer);

    void Page(const THttpRequest& Request, TReply& Reply);
    void SignInPage(const THttpRequest& Request, TReply& Reply, unsigned Status, const std::string& Error,
                    std::optional<std::chrono::seconds> RetryAfter = std::nullopt);
    void SignIn(const THttpRequest& Request, TReply& Reply);
    void SignOut(const THttpRequest& Request, TReply& Reply);
    void FormPress(const THttpRequest& Request, TReply& Reply);
    void FormCancel(const THttpRequest& Request, TReply& Reply);
    void Events(const THttpRequest& Request, TReply& Reply);
    void Api(const THttpRequest& Request, TReply& Reply);
    void ApiPress(const THttpRequest& Request, TReply& Reply, char Socket);

    // A form POST's fields, once its content type and token were checked; nothing after
    // answering the request itself.
    std::optional<std::map<std::string, std::string>> FormOf(const THttpRequest& Request, TReply& Reply,
                                                             const TWho& Who);

    std::string SessionCookie(const std::string& Value, long MaxAgeSeconds) const;
    // A refusal's log line, at most REFUSALS_PER_MINUTE a minute: another site's page can send a
    // browser's POSTs by the thousand, and the journal is not for them.
    void LogRefusal(const std::string& Text);

    TAuth& Auth;
    const TRequestChecks& Checks;
    TBoardService& Board;
    TStateFeed& Feed;
    TTimers& Timers;
    THttpServer& Server;
    const bool Tls;
    // The loop thread's.
    std::chrono::steady_clock::time_point RefusalMinute;
    unsigned Refusals = 0;
};
