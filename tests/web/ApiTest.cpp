// Catches an API that answers a status or error code other than its documented one, presses for a
// request it refuses or for a GET, answers a press before the board was pressed, misses a security
// header or sends a CORS one, or takes a request of another site or host.
#include "tests/web/WebFixture.h"

#include "press/BoardLock.h"
#include "press/BoardRecord.h"

namespace webtest {
namespace {

// ExpectSecurityHeaders looks for these names on refusals (403, 413, 421 and so on) as well as on
// good answers, so a header set just on the success path fails the table below.
const std::vector<std::string> SECURITY_HEADERS = {"Content-Security-Policy", "X-Content-Type-Options",
                                                   "Referrer-Policy", "X-Frame-Options"};

// Uses EXPECT throughout, so one call reports all that is wrong with an answer and the caller's
// loop goes on; Case tells which request it was.
void ExpectSecurityHeaders(const THttpResponse& Answer, const std::string& Case)
{
    for (const auto& Name : SECURITY_HEADERS) {
        EXPECT_TRUE(Answer.Has(Name)) << Case << ": no " << Name;
    }
    // Presence is not enough for these two. The policy is searched for one directive, so its other
    // directives can change without touching this check.
    EXPECT_EQ(Answer.Header("X-Frame-Options"), "DENY") << Case;
    EXPECT_NE(Answer.Header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos)
        << Case;
    // rfind with position 0 can match only at the start, so it returns 0 exactly when the name
    // begins with the prefix; a CORS header fails whatever follows the prefix.
    for (const auto& [Name, Value] : Answer.Headers) {
        EXPECT_NE(Name.rfind("access-control-", 0), 0u) << Case << ": " << Name;
    }
}

// One service answers the whole table, and the presses are counted once at the end. A case that
// may press therefore does not belong here: it would break the count for all the others.
TEST_F(WebTest, EachRequestGetsItsStatusAndCodeAndNoneOfThemPresses)
{
    StartWebReachable();
    const std::string Json = "Content-Type: application/json";
    // The service's own origin. Paired with a cross-site Sec-Fetch-Site it must still be refused,
    // so a good Origin does not outweigh the other header; on the cancel it is let through.
    const std::string Self = "Origin: http://127.0.0.1:" + std::to_string(Port);
    struct Case {
        std::string Name;
        TRequest Request;
        int Status;
        // Empty where no error code is checked: successes, and paths outside /api/.
        std::string Code;
    };
    // A refused press mostly differs from a good one in one respect, so its status shows which
    // check caught it. 86401 is one second more than a day (24 * 3600 = 86400). The 9000 blanks
    // are not JSON either, so 413 instead of 400 shows that size is judged before content. The GET
    // of /press names a valid socket and state and still gets 405. The events are asked for with
    // HEAD, whose answer has no body to wait for.
    const std::vector<Case> Cases = {
        {"state", {"GET", "/api/v1/state", {}, ""}, 200, ""},
        {"socket by capital", {"GET", "/api/v1/sockets/C", {}, ""}, 200, ""},
        {"no socket e", {"GET", "/api/v1/sockets/e", {}, ""}, 404, "no-such-socket"},
        {"unknown path", {"GET", "/api/v1/nothing", {}, ""}, 404, "not-found"},
        {"delete", {"DELETE", "/api/v1/sockets/a", {}, ""}, 405, "method-not-allowed"},
        {"post to the state", {"POST", "/api/v1/state", {Json}, "{}"}, 405, "method-not-allowed"},
        {"get a cancel", {"GET", "/api/v1/sockets/a/cancel", {}, ""}, 405, "method-not-allowed"},
        {"not JSON", {"POST", "/api/v1/sockets/a", {Json}, "on"}, 400, "bad-request"},
        {"not an object", {"POST", "/api/v1/sockets/a", {Json}, "[\"on\"]"}, 400, "bad-request"},
        {"bad state", {"POST", "/api/v1/sockets/a", {Json}, R"({"state":"maybe"})"}, 400, "bad-request"},
        {"state as a number", {"POST", "/api/v1/sockets/a", {Json}, R"({"state":1})"}, 400, "bad-request"},
        {"unknown field", {"POST", "/api/v1/sockets/a", {Json}, R"({"state":"on","colour":1})"}, 400, "bad-request"},
        {"for 0", {"POST", "/api/v1/sockets/a", {Json}, R"({"state":"on","for":0})"}, 400, "bad-request"},
        {"for a day and a second", {"POST", "/api/v1/sockets/a", {Json}, R"({"state":"on","for":86401})"}, 400,
         "bad-request"},
        {"for as text", {"POST", "/api/v1/sockets/a", {Json}, R"({"state":"on","for":"600"})"}, 400, "bad-request"},
        {"off for a while", {"POST", "/api/v1/sockets/a", {Json}, R"({"state":"off","for":5})"}, 400, "bad-request"},
        {"a form to the API", {"POST", "/api/v1/sockets/a", {"Content-Type: application/x-www-form-urlencoded"},
                               "state=on"}, 415, "unsupported-media-type"},
        {"no content type", {"POST", "/api/v1/sockets/a", {}, R"({"state":"on"})"}, 415, "unsupported-media-type"},
        {"body too large", {"POST", "/api/v1/sockets/a", {Json}, std::string(9000, ' ')}, 413, "too-large"},
        {"rebinding host", {"GET", "/api/v1/state", {"Host: attacker.example:" + std::to_string(Port)}, ""}, 421,
         "unknown-host"},
        {"rebinding host on a press", {"POST", "/api/v1/sockets/a", {"Host: attacker.example", Json},
                                       R"({"state":"on"})"}, 421, "unknown-host"},
        {"no host", {"GET", "/api/v1/state", {"Host: "}, ""}, 421, "unknown-host"},
        {"foreign origin", {"POST", "/api/v1/sockets/a", {"Origin: http://127.0.0.2:" + std::to_string(Port), Json},
                            R"({"state":"on"})"}, 403, "forbidden-origin"},
        {"null origin", {"POST", "/api/v1/sockets/a", {"Origin: null", Json}, R"({"state":"on"})"}, 403,
         "forbidden-origin"},
        {"cross-site fetch", {"POST", "/api/v1/sockets/a", {"Sec-Fetch-Site: cross-site", Json}, R"({"state":"on"})"},
         403, "forbidden-origin"},
        {"same-site fetch", {"POST", "/api/v1/sockets/a", {"Sec-Fetch-Site: same-site", Json}, R"({"state":"on"})"},
         403, "forbidden-origin"},
        {"own origin, other site's fetch", {"POST", "/api/v1/sockets/a", {Self, "Sec-Fetch-Site: cross-site", Json},
                                           R"({"state":"on"})"}, 403, "forbidden-origin"},
        {"cancel without a timer", {"POST", "/api/v1/sockets/b/cancel", {Self, Json}, ""}, 200, ""},
        {"the page", {"GET", "/", {}, ""}, 200, ""},
        {"the page by localhost", {"GET", "/", {"Host: localhost"}, ""}, 200, ""},
        {"the page by [::1]", {"GET", "/", {"Host: [::1]:8423"}, ""}, 200, ""},
        {"the page by another name", {"GET", "/", {"Host: plonder.example"}, ""}, 421, ""},
        {"the sign-in without a password", {"GET", "/signin", {}, ""}, 303, ""},
        {"an asset", {"GET", "/app.js", {}, ""}, 200, ""},
        {"no such page", {"GET", "/admin", {}, ""}, 404, ""},
        {"a press by GET", {"GET", "/press?socket=a&state=on", {}, ""}, 405, ""},
        {"a form press without its token", {"POST", "/press", {"Content-Type: application/x-www-form-urlencoded"},
                                            "socket=a&state=on"}, 403, ""},
        {"the events", {"HEAD", "/events", {}, ""}, 200, ""},
    };
    for (const Case& c : Cases) {
        const THttpResponse Answer = Send(c.Request);
        EXPECT_EQ(Answer.Status, c.Status) << c.Name << "\n" << Answer.Body;
        ExpectSecurityHeaders(Answer, c.Name);
        // Refusals are held to this too: a 413, 415 or 421 under /api/ must still be uncached
        // JSON.
        if (c.Request.Path.rfind("/api/", 0) == 0) {
            EXPECT_EQ(Answer.Header("Content-Type"), "application/json") << c.Name;
            EXPECT_EQ(Answer.Header("Cache-Control"), "no-store") << c.Name;
            // With these arguments a parse error gives a discarded value instead of an exception.
            // The ASSERT then ends the test, because value() would throw on it.
            const auto Body = nlohmann::json::parse(Answer.Body, nullptr, false);
            ASSERT_FALSE(Body.is_discarded()) << c.Name << ": " << Answer.Body;
            if (!c.Code.empty()) {
                // A missing key yields the default "", so it shows as a mismatch with the expected
                // code and not as an exception.
                EXPECT_EQ(Body.value("error", ""), c.Code) << c.Name << ": " << Answer.Body;
                EXPECT_FALSE(Body.value("message", "").empty()) << c.Name;
            }
        }
        // The page carries a form token, so it must not be stored. The 421 for a foreign host name
        // has the same path and is left out by the status.
        if (c.Request.Path == "/" && c.Status == 200) {
            EXPECT_EQ(Answer.Header("Cache-Control"), "no-store") << c.Name;
        }
    }
    // Asked for by capital letter, the socket comes back under its lower-case name, with the
    // capital as its label.
    const auto Socket = nlohmann::json::parse(Send({"GET", "/api/v1/sockets/C", {}, ""}).Body);
    EXPECT_EQ(Socket["socket"], "c");
    EXPECT_EQ(Socket["label"], "C");
    EXPECT_EQ(Socket["assumed"], true);
    // Nothing of it reached the switching hardware.
    std::this_thread::sleep_for(500ms);
    // The pause before this gives a press that was wrongly queued time to show; counting straight
    // after the last answer could miss it.
    EXPECT_EQ(Presses().size(), 0u);
}

// Compares two times: when the answer was in hand and when the press ended. Both must count
// microseconds on the same clock for this to mean anything.
TEST_F(WebTest, APressIsAnsweredOnlyOnceTheBoardHasPressedItsLines)
{
    StartWebReachable();
    const THttpResponse Answer =
        Send({"POST", "/api/v1/sockets/c", {"Content-Type: application/json"}, R"({"state":"on"})"});
    // Taken before anything else is done with the answer. Each later step would move the limit and
    // let a press that ended after the answer pass.
    const int64_t AnsweredUs = NowUs();
    ASSERT_EQ(Answer.Status, 200) << Answer.Body << WebErrors();
    const auto Body = nlohmann::json::parse(Answer.Body);
    EXPECT_EQ(Body["result"], "done");
    EXPECT_EQ(Body["socket"]["socket"], "c");
    EXPECT_EQ(Body["socket"]["state"], "on") << "the answer does not show the press it answers";
    EXPECT_EQ(Body["socket"]["by"], "plonder-web");
    EXPECT_EQ(Body["socket"]["last"]["result"], "done");
    const auto Seen = Presses();
    // ASSERT, because the checks below index Seen[0].
    ASSERT_EQ(Seen.size(), 1u) << "answered before the press was released";
    EXPECT_EQ(Seen[0].Sockets, "C");
    EXPECT_EQ(Seen[0].Action, "On");
    EXPECT_GE(Seen[0].HoldMs, 300);
    // With a press from 5,000,000 to 5,300,000 us, an answer at 5,310,000 passes and one at
    // 5,100,000, in the middle of the hold, fails.
    EXPECT_LE(Seen[0].EndUs, AnsweredUs);
    // Once, and the lines released.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(Presses().size(), 1u);
    // The log names the way in and the client's address; a timer's press is logged with "(timer)"
    // in the same place.
    EXPECT_NE(WebErrors().find("socket C on (API, 127.0.0.1): done"), std::string::npos) << WebErrors();
}

TEST_F(WebTest, AnotherProgramHoldingThePressLockIs409AndTheDaemonAwayIs503)
{
    StartWebReachable();
    {
        // The service's own name for the board: localhost resolves as the service resolves it.
        const TBoardLockHold Held(BoardLockPath("localhost", Daemon->Port, "b6E"), 0ms, "the test holds it");
        // Sent while Held is in scope. The lock goes at the end of the block, so the second half
        // of the test meets the missing daemon and not a busy lock.
        const THttpResponse Answer =
            Send({"POST", "/api/v1/sockets/a", {"Content-Type: application/json"}, R"({"state":"off"})"});
        EXPECT_EQ(Answer.Status, 409) << Answer.Body;
        EXPECT_EQ(nlohmann::json::parse(Answer.Body, nullptr, false).value("error", ""), "busy") << Answer.Body;
        EXPECT_EQ(nlohmann::json::parse(Answer.Body, nullptr, false).value("message", ""),
                  "Another program is pressing; nothing was pressed.");
    }
    EXPECT_EQ(Presses().size(), 0u);

    // The daemon has to be gone before the next request, which would otherwise press and get 200.
    ASSERT_EQ(Daemon->Stop(), 0);
    const THttpResponse Away =
        Send({"POST", "/api/v1/sockets/a", {"Content-Type: application/json"}, R"({"state":"on"})"});
    EXPECT_EQ(Away.Status, 503) << Away.Body;
    const auto Body = nlohmann::json::parse(Away.Body, nullptr, false);
    EXPECT_EQ(Body.value("error", ""), "unreachable") << Away.Body;
    EXPECT_EQ(Body.value("message", ""), "The daemon or board cannot be reached; nothing was pressed.");
    // The refused press and the published state need not change at the same moment, so the state
    // is polled.
    EXPECT_TRUE(WaitUntil([&] { return State()["board"]["reachable"] == false; }, LONG_WAIT));
    EXPECT_FALSE(State()["board"]["problem"].get<std::string>().empty());
}

// Fetches the page as a browser would, takes the session from its cookie and the token from its
// body, then shows that a press needs both together.
TEST_F(WebTest, AFormPostNeedsTheSessionsTokenAndItsOutcomeShowsOnThePage)
{
    StartWebReachable();
    // No password: the first page makes a session all the same, for its forms' token.
    const THttpResponse Page = Send({"GET", "/", {}, ""});
    ASSERT_EQ(Page.Status, 200);
    const std::string Cookie = Page.Header("Set-Cookie");
    std::smatch Match;
    ASSERT_TRUE(std::regex_search(Cookie, Match, std::regex("^plonder-session=([0-9a-f]{64});"))) << Cookie;
    // Copied out before Match is used again for the token, since the next search overwrites its
    // groups.
    const std::string Session = "Cookie: plonder-session=" + std::string(Match[1]);
    // Takes the first run of 64 hex digits in the page as the token. Another such run placed ahead
    // of it, a digest for instance, would be picked instead and the good presses below would get
    // 403.
    ASSERT_TRUE(std::regex_search(Page.Body, Match, std::regex("[0-9a-f]{64}"))) << "no form token in the page";
    const std::string Token = Match[0];
    // "plonder-session=" is 16 characters long, so this cuts out the 64 digits of the cookie's
    // value.
    EXPECT_EQ(Page.Body.find(Cookie.substr(16, 64)), std::string::npos) << "the session's cookie is in the page";
    const std::string Form = "Content-Type: application/x-www-form-urlencoded";
    struct Case {
        std::string Name;
        std::vector<std::string> Headers;
        std::string Body;
        int Status;
    };
    // The 64 letters 'a' have a token's shape, so they are refused for their value. The last three
    // carry the good token, so their 400 comes from the fields: 1441 is one minute more than a day
    // (24 * 60 = 1440), and for=60 with minutes=1 is refused although both mean the same time.
    const std::vector<Case> Refused = {
        {"no token", {Form, Session}, "socket=a&state=on", 403},
        {"another token", {Form, Session}, "socket=a&state=on&csrf=" + std::string(64, 'a'), 403},
        {"the token without its session", {Form}, "socket=a&state=on&csrf=" + Token, 403},
        {"the token from another site", {Form, Session, "Origin: http://127.0.0.2:" + std::to_string(Port)},
         "socket=a&state=on&csrf=" + Token, 403},
        {"no such socket", {Form, Session}, "socket=e&state=on&csrf=" + Token, 400},
        {"minutes beyond a day", {Form, Session}, "socket=a&state=on&minutes=1441&csrf=" + Token, 400},
        {"for and minutes", {Form, Session}, "socket=a&state=on&for=60&minutes=1&csrf=" + Token, 400},
    };
    for (const Case& c : Refused) {
        EXPECT_EQ(Send({"POST", "/press", c.Headers, c.Body}).Status, c.Status) << c.Name;
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Presses().size(), 0u);

    // The token is used again for the two presses further down, so a press must not use it up.
    const THttpResponse Pressed = Send({"POST", "/press", {Form, Session}, "socket=b&state=on&csrf=" + Token});
    EXPECT_EQ(Pressed.Status, 303) << Pressed.Body;
    // A 303 makes the browser fetch the page with GET, so reloading it does not send the press
    // again.
    EXPECT_EQ(Pressed.Header("Location"), "/");
    ASSERT_EQ(Presses().size(), 1u) << "answered before the press was made";
    EXPECT_EQ(Presses()[0].Sockets, "B");
    // The outcome in the words of the page's script.
    const THttpResponse After = Send({"GET", "/", {Session}, ""});
    EXPECT_NE(After.Body.find("B On: done."), std::string::npos) << After.Body;

    // The page's custom duration comes in minutes.
    EXPECT_EQ(Send({"POST", "/press", {Form, Session}, "socket=a&state=on&minutes=2&csrf=" + Token}).Status, 303);
    // Index 0 is socket a. The time is in milliseconds: two minutes are 120000, and a timer begun
    // 400 ms before this read leaves 119600, well within the 5000 allowed.
    const auto Until = State()["sockets"][0]["until"];
    ASSERT_TRUE(Until.is_number()) << State().dump();
    EXPECT_NEAR(static_cast<double>(Until.get<int64_t>() - NowUs() / 1000), 120000.0, 5000.0);
    EXPECT_NE(Send({"GET", "/", {Session}, ""}).Body.find("A On for 2 min: done."), std::string::npos);
    // One of the page's durations.
    EXPECT_EQ(Send({"POST", "/press", {Form, Session}, "socket=c&state=on&for=900&csrf=" + Token}).Status, 303);
    // The form sent seconds, the page speaks in minutes: 900 / 60 = 15.
    EXPECT_NE(Send({"GET", "/", {Session}, ""}).Body.find("C On for 15 min: done."), std::string::npos);
}

TEST_F(WebTest, UsageErrorsExitWithStatus2NamingTheOption)
{
    struct Case {
        std::vector<std::string> Args;
        // What the message must contain, which need not be the option given: a --listen beyond
        // loopback must point to the --password-file it lacks.
        std::string Named;
    };
    const std::string Missing = Directory + "/missing.pem";
    // 65536 is one above the highest port. A certificate without a key names the absent option;
    // with both given and neither file there, the certificate is named. The UID 0 fails because
    // Base58 has no digit zero.
    const std::vector<Case> Cases = {
        {{"--listen", "0.0.0.0"}, "--password-file"},
        {{"--listen", "192.168.1.5"}, "--password-file"},
        {{"--listen", "::"}, "--password-file"},
        {{"--listen", "localhost"}, "--listen"},
        {{"--listen-port", "65536"}, "--listen-port"},
        {{"--password-file", Missing}, "--password-file"},
        {{"--tls-cert", Missing}, "--tls-key"},
        {{"--tls-cert", Missing, "--tls-key", Missing}, "--tls-cert"},
        {{"--uid", "0"}, "--uid"},
        {{"stray"}, "stray"},
    };
    for (const Case& c : Cases) {
        std::vector<std::string> Args = {WEB_PATH, "--state-dir", Directory + "/state"};
        Args.insert(Args.end(), c.Args.begin(), c.Args.end());
        // Arguments wrongly accepted would leave the service running; the time limit turns that
        // into a failed status check instead of a hang.
        const TRunResult Result = RunToEnd(Args, LONG_WAIT);
        EXPECT_EQ(Result.Exit, 2) << c.Named << "\n" << Result.Errors;
        EXPECT_NE(Result.Errors.find(c.Named), std::string::npos) << Result.Errors;
        EXPECT_NE(Result.Errors.find("Usage: plonder-web"), std::string::npos) << Result.Errors;
    }
    const TRunResult Version = RunToEnd({WEB_PATH, "--version"}, LONG_WAIT);
    EXPECT_EQ(Version.Exit, 0);
    // The literals around PROJECT_VERSION are joined at compile time, so it must be a string
    // literal. The comparison is exact: further output fails.
    EXPECT_EQ(Version.Output, "plonder-web " PROJECT_VERSION "\n");
}

} // namespace
} // namespace webtest

namespace webtest {
namespace {

// Catches timers that the API does not set after its On, that a cancel does not end, or whose Off
// does not go through the press queue.
TEST_F(WebTest, AnOnForAWhileIsSwitchedOffByItsTimerAndACancelledOneIsNot)
{
    StartWebReachable();
    const std::string Json = "Content-Type: application/json";
    // Socket c keeps its timer and d's is cancelled, so the presses must be C On, D On, C Off; a
    // fourth would be d's Off.
    const THttpResponse On = Send({"POST", "/api/v1/sockets/c", {Json}, R"({"state":"on","for":2})"});
    ASSERT_EQ(On.Status, 200) << On.Body;
    // auto copies the value out of the parsed document, which is a temporary and gone after this
    // statement; a reference would dangle.
    const auto Until = nlohmann::json::parse(On.Body)["socket"]["until"];
    ASSERT_TRUE(Until.is_number()) << On.Body;
    const int64_t NowMs = NowUs() / 1000;
    EXPECT_GT(Until.get<int64_t>(), NowMs);
    // The timer was set before the answer was read, so no more than its 2 s can be left. Set at
    // 10000 ms it ends at 12000; read at 10050, the limits are 10050 and 12050.
    EXPECT_LE(Until.get<int64_t>(), NowMs + 2000);
    ASSERT_EQ(Send({"POST", "/api/v1/sockets/d", {Json}, R"({"state":"on","for":2})"}).Status, 200);
    // Must arrive within d's two seconds, or its Off is already due. It needs neither a body nor a
    // content type.
    const THttpResponse Cancelled = Send({"POST", "/api/v1/sockets/d/cancel", {}, ""});
    ASSERT_EQ(Cancelled.Status, 200) << Cancelled.Body;
    EXPECT_TRUE(nlohmann::json::parse(Cancelled.Body)["socket"]["until"].is_null()) << Cancelled.Body;

    ASSERT_TRUE(WaitUntil([&] { return Presses().size() >= 3; }, LONG_WAIT)) << WebErrors();
    const auto Seen = Presses();
    EXPECT_EQ(Seen[2].Sockets, "C");
    EXPECT_EQ(Seen[2].Action, "Off");
    // Logged once the press is over, which the board shows as it begins.
    EXPECT_TRUE(WaitUntil([&] { return WebErrors().find("socket C off (timer): done") != std::string::npos; },
                          LONG_WAIT))
        << WebErrors();
    // Longer than d's whole 2 s, so an Off that survived the cancel would have come by now.
    std::this_thread::sleep_for(3000ms);
    EXPECT_EQ(Presses().size(), 3u) << "the cancelled timer pressed";
    EXPECT_TRUE(State()["sockets"][2]["until"].is_null());
}

} // namespace
} // namespace webtest

namespace webtest {
namespace {

// Catches a state that shows what a record which cannot be read does not say.
TEST_F(WebTest, ARecordThatCannotBeReadShowsEverySocketUnknown)
{
    StartWebReachable();
    // Gives the record something to say first: b shows "on", so the "unknown" below comes from the
    // damaged record and not from a socket that was never pressed.
    ASSERT_EQ(Send({"POST", "/api/v1/sockets/b", {"Content-Type: application/json"}, R"({"state":"on"})"}).Status, 200);
    EXPECT_EQ(State()["sockets"][1]["state"], "on");
    EXPECT_EQ(State()["recordReadable"], true);
    // The test's own /run/lock (tests/support/TestNamespace.h); the record is named as the lock is.
    const std::string Record = BoardRecordPath(BoardLockPath("localhost", Daemon->Port, "b6E"));
    // Opening truncates the record, and the temporary stream is flushed and closed at the end of
    // this statement, before the polling starts.
    std::ofstream(Record) << "not a record\n";
    ASSERT_TRUE(WaitUntil([&] { return State()["recordReadable"] == false; }, LONG_WAIT)) << State().dump();
    // One snapshot for the whole loop, so the sockets are judged from the same answer. It includes
    // b, whose earlier "on" must not linger.
    const auto Now = State();
    for (const auto& Socket : Now["sockets"]) {
        EXPECT_EQ(Socket["state"], "unknown") << Now.dump();
        EXPECT_TRUE(Socket["last"].is_null()) << Now.dump();
    }
}

} // namespace
} // namespace webtest
