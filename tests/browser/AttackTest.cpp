// Catches plonder-web letting someone other than the household press: a stranger on the LAN (no
// password on a non-loopback address, a press without a session, guessed passwords), a web site
// the user visits (a foreign Origin, DNS rebinding through the Host header), a credential taken
// from a URL, and clients that starve the others (slow headers, event streams that never read).
// Every request goes over a raw socket, so its headers are exactly the attacker's; whether
// anything was pressed is read from the daemon's log of presses, never from the service.
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RawHttp.h"
#include "tests/browser/WebService.h"
#include "tests/support/DaemonLog.h"
#include "tests/support/Deadline.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/SimProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace webtest;
using simtest::Clock;
using std::chrono::milliseconds;

const std::string PASSWORD = "a household's password, not a stranger's";

// What an open event stream may cost the service, in KiB: its connection's memory, which
// libmicrohttpd bounds (about 21 KiB here). ThreadSanitizer's shadow of the memory a connection
// touched stays resident, about 130 KiB a stream there.
#if defined(__SANITIZE_THREAD__)
constexpr long STREAM_KIB = 256;
#else
constexpr long STREAM_KIB = 64;
#endif
const std::string JSON = "Content-Type: application/json";

std::string Bearer(const std::string& Password)
{
    return "Authorization: Bearer " + Password;
}

// 127.0.Block.Host: another client of the service for every address.
std::string Address(int Block, int Host)
{
    return "127.0." + std::to_string(Block) + "." + std::to_string(Host);
}

class WebAttackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PLONDER_REQUIRE_PRIVATE_NETWORK();
        DescriptorLimit = RaiseDescriptorLimit();
        std::string Template = std::string(WEB_SCRATCH_DIRECTORY) + "/attack.XXXXXX";
        ASSERT_NE(mkdtemp(Template.data()), nullptr);
        Directory = Template;
        DaemonLog = Directory + "/daemon.log";
        Daemon = std::make_unique<simtest::TSimProcess>(std::vector<std::string>{"--quiet", "--log", DaemonLog});
    }

    void TearDown() override
    {
        if (Service) {
            const std::string Errors = Service->Errors();
            Service->Stop(SIGTERM);
            EXPECT_EQ(Errors.find("Sanitizer"), std::string::npos) << Errors;
            // As sent, and as it stands in a URL's query.
            for (const std::string& Written : {PASSWORD, FormEncode({{"", PASSWORD}}).substr(1)}) {
                EXPECT_EQ(Errors.find(Written), std::string::npos) << "the password stands in the log:\n" << Errors;
            }
        }
        Service.reset();
        Daemon.reset();
        if (!HasFailure() && !Directory.empty()) {
            std::filesystem::remove_all(Directory);
        }
    }

    void StartService(const std::optional<std::string>& Password = PASSWORD, const std::vector<std::string>& Extra = {})
    {
        Service = std::make_unique<TWebService>(Directory, Daemon->Port, Password, Extra);
        ASSERT_TRUE(WaitForBoard(Port(), Password)) << "the service never reached the board\n" << Service->Errors();
    }

    uint16_t Port() const { return Service->Port; }

    // The presses the switching hardware saw so far.
    size_t Presses() const
    {
        size_t Count = 0;
        for (const auto& Line : ReadLogLines(DaemonLog)) {
            Count += Line.value("event", "") == "press" ? 1 : 0;
        }
        return Count;
    }

    bool WaitForPresses(size_t Count, milliseconds Timeout = 20s) const
    {
        return WaitUntil([&] { return Presses() >= Count; }, Timeout);
    }

    THttpResponse Send(const std::string& Method, const std::string& Target, const std::vector<std::string>& Headers,
                       const std::string& Body = "", const std::string& From = "127.0.0.1")
    {
        return Exchange(Port(), Request(Method, Target, Port(), Headers, Body), From);
    }

    THttpResponse PressByApi(char Socket, const std::string& State, const std::vector<std::string>& Extra = {},
                             const std::string& From = "127.0.0.1")
    {
        std::vector<std::string> Headers = {Bearer(PASSWORD), JSON};
        Headers.insert(Headers.end(), Extra.begin(), Extra.end());
        return Send("POST", std::string("/api/v1/sockets/") + Socket, Headers, "{\"state\":\"" + State + "\"}",
                    From);
    }

    std::string Directory;
    std::string DaemonLog;
    rlim_t DescriptorLimit = 0;
    std::unique_ptr<simtest::TSimProcess> Daemon;
    std::unique_ptr<TWebService> Service;
};

TEST_F(WebAttackTest, NoPasswordOnANonLoopbackAddressRefusesToStart)
{
    for (const std::string Listen : {"0.0.0.0", "::", "192.0.2.7"}) {
        SCOPED_TRACE(Listen);
        const TRunResult Run =
            RunToEnd({WEB_PATH, "--port", std::to_string(Daemon->Port), "--listen", Listen, "--listen-port", "0",
                      "--state-dir", Directory + "/state"},
                     30s);
        EXPECT_EQ(Run.Exit, 2) << Run.Errors;
        EXPECT_THAT(Run.Errors, testing::HasSubstr("--password-file"));
        EXPECT_THAT(Run.Output + Run.Errors, testing::Not(testing::HasSubstr("serving")));
    }
}

// Without a session, a password or a form token, nothing is pressed; the last case, with all of
// them, shows that the same requests otherwise would.
TEST_F(WebAttackTest, APressWithoutASessionOrTokenIsRefused)
{
    StartService();
    const std::string Session = SignIn(Port(), PASSWORD);
    const THttpResponse Page = Send("GET", "/", {"Cookie: " + Session});
    ASSERT_EQ(Page.Status, 200) << Page.Body;
    const std::string Token = FormField(Page.Body, "csrf");
    ASSERT_FALSE(Token.empty()) << "the page has no form token:\n" << Page.Body;
    const std::string Form = "Content-Type: application/x-www-form-urlencoded";
    const std::string EncodedToken = FormEncode({{"", Token}}).substr(1);
    const std::string OnA = FormEncode({{"socket", "a"}, {"state", "on"}});
    struct TCase {
        const char* What;
        std::string Target;
        std::vector<std::string> Headers;
        std::string Body;
        int Status; // 0: any refusal (4xx); 303: sent to sign in
    };
    const std::vector<TCase> Cases = {
        {"API, nothing", "/api/v1/sockets/a", {JSON}, "{\"state\":\"on\"}", 401},
        {"API, a wrong token", "/api/v1/sockets/a", {JSON, Bearer("guess")}, "{\"state\":\"on\"}", 401},
        {"API, an empty token", "/api/v1/sockets/a", {JSON, "Authorization: Bearer "}, "{\"state\":\"on\"}", 401},
        {"API, a forged session", "/api/v1/sockets/a", {JSON, "Cookie: plonder-session=00112233445566778899aabbccddeeff"},
         "{\"state\":\"on\"}", 401},
        {"API, the password as a cookie", "/api/v1/sockets/a", {JSON, "Cookie: plonder-session=" + PASSWORD},
         "{\"state\":\"on\"}", 401},
        {"API, a session but no token and no Origin", "/api/v1/sockets/a", {JSON, "Cookie: " + Session},
         "{\"state\":\"on\"}", 0},
        {"API, a session and a wrong token", "/api/v1/sockets/a",
         {JSON, "Cookie: " + Session, "X-Form-Token: x" + Token}, "{\"state\":\"on\"}", 0},
        {"API's cancel, a session but no token and no Origin", "/api/v1/sockets/a/cancel",
         {"Content-Type: text/plain", "Cookie: " + Session}, "", 0},
        {"form, no session", "/press", {Form}, OnA + "&csrf=" + EncodedToken, 303},
        {"form, a session but no token and no Origin", "/press", {Form, "Cookie: " + Session}, OnA, 0},
        {"form, a session and a wrong token", "/press", {Form, "Cookie: " + Session}, OnA + "&csrf=x" + EncodedToken, 0},
        {"form, a session and another session's token", "/press", {Form, "Cookie: " + SignIn(Port(), PASSWORD)},
         OnA + "&csrf=" + EncodedToken, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const THttpResponse Answer = Send("POST", Case.Target, Case.Headers, Case.Body);
        if (Case.Status == 303) {
            // A browser without a session is sent to sign in.
            EXPECT_EQ(Answer.Status, 303) << Answer.Body;
            EXPECT_THAT(Answer.Header("location"), testing::EndsWith("/signin"));
        } else if (Case.Status != 0) {
            EXPECT_EQ(Answer.Status, Case.Status) << Answer.Body;
        } else {
            EXPECT_EQ(Answer.Status / 100, 4) << Answer.Status << " " << Answer.Body;
        }
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Presses(), 0u) << "a request without a session or token pressed";

    const THttpResponse Allowed =
        Send("POST", "/press", {Form, "Cookie: " + Session}, OnA + "&csrf=" + EncodedToken);
    EXPECT_EQ(Allowed.Status, 303) << Allowed.Body;
    EXPECT_TRUE(WaitForPresses(1)) << "the signed-in form with its token did not press";
    // The page's script: its session and the form token in X-Form-Token.
    const THttpResponse Scripted =
        Send("POST", "/api/v1/sockets/a", {JSON, "Cookie: " + Session, "X-Form-Token: " + Token}, "{\"state\":\"off\"}");
    EXPECT_EQ(Scripted.Status, 200) << Scripted.Body;
    EXPECT_TRUE(WaitForPresses(2)) << "the page's script with its token did not press";
}

// The API with the password as its token, but sent by a page of another origin (the browser
// says so in Origin or Sec-Fetch-Site), or to a name the service does not answer to: a page on
// a rebinding name reaches the service with its own name in Host.
TEST_F(WebAttackTest, ForeignOriginsAndRebindingHostsAreRefused)
{
    StartService(PASSWORD, {"--server-name", "plonder.home"});
    const std::string P = std::to_string(Port());
    struct TCase {
        const char* What;
        std::vector<std::string> Headers;
        int Status;
    };
    const std::vector<TCase> Refused = {
        {"another site's origin", {"Origin: http://127.0.0.2:" + P}, 403},
        {"another port", {"Origin: http://127.0.0.1:1"}, 403},
        {"https for http", {"Origin: https://127.0.0.1:" + P}, 403},
        {"an opaque origin", {"Origin: null"}, 403},
        {"a look-alike name", {"Origin: http://127.0.0.1:" + P + ".evil.example"}, 403},
        {"cross-site", {"Sec-Fetch-Site: cross-site"}, 403},
        {"same-site is not same-origin", {"Sec-Fetch-Site: same-site"}, 403},
        {"own origin, but cross-site", {OwnOrigin(Port()), "Sec-Fetch-Site: cross-site"}, 403},
        {"a rebinding name", {"Host: evil.example"}, 421},
        {"a rebinding name with the port", {"Host: evil.example:" + P}, 421},
        {"a rebinding name that begins like the address", {"Host: 127.0.0.1.evil.example:" + P}, 421},
        {"a rebinding name, its origin consistent", {"Host: evil.example:" + P, "Origin: http://evil.example:" + P},
         421},
        {"a name under the server's name", {"Host: x.plonder.home:" + P}, 421},
    };
    for (const TCase& Case : Refused) {
        SCOPED_TRACE(Case.What);
        const THttpResponse Answer = PressByApi('a', "on", Case.Headers);
        EXPECT_EQ(Answer.Status, Case.Status) << Answer.Body;
        EXPECT_EQ(Answer.Header("access-control-allow-origin"), "");
    }
    for (const std::string Target : {"/", "/events", "/api/v1/state", "/app.js"}) {
        SCOPED_TRACE(Target);
        EXPECT_EQ(Send("GET", Target, {"Host: evil.example:" + P, Bearer(PASSWORD)}).Status, 421);
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Presses(), 0u) << "a foreign origin or host pressed";

    // The names it does answer to, with the page's own origin or none (a script's request).
    const std::vector<TCase> Allowed = {
        {"no origin", {}, 200},
        {"its own origin", {OwnOrigin(Port())}, 200},
        {"localhost", {"Host: localhost:" + P, "Origin: http://localhost:" + P, "Sec-Fetch-Site: same-origin"}, 200},
        {"its server name", {"Host: plonder.home:" + P, "Origin: http://plonder.home:" + P}, 200},
        {"typed in the address bar", {"Sec-Fetch-Site: none"}, 200},
    };
    size_t Count = 0;
    for (const TCase& Case : Allowed) {
        SCOPED_TRACE(Case.What);
        const THttpResponse Answer = PressByApi('b', ++Count % 2 == 1 ? "on" : "off", Case.Headers);
        EXPECT_EQ(Answer.Status, Case.Status) << Answer.Body;
        EXPECT_TRUE(WaitForPresses(Count));
    }
}

// A password that stands in a URL (a query, a link's user:password@) never signs anyone in.
TEST_F(WebAttackTest, CredentialsInAUrlAreIgnored)
{
    StartService();
    const std::string P = std::to_string(Port());
    const std::string Basic = "Authorization: Basic ";
    // base64(":" + PASSWORD) and base64("user:" + PASSWORD), as a browser sends a URL's user info.
    auto Base64 = [](const std::string& Text) {
        static const char Table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string Out;
        for (size_t I = 0; I < Text.size(); I += 3) {
            const uint32_t N = (uint32_t(uint8_t(Text[I])) << 16) |
                               (I + 1 < Text.size() ? uint32_t(uint8_t(Text[I + 1])) << 8 : 0) |
                               (I + 2 < Text.size() ? uint32_t(uint8_t(Text[I + 2])) : 0);
            Out += Table[(N >> 18) & 63];
            Out += Table[(N >> 12) & 63];
            Out += I + 1 < Text.size() ? Table[(N >> 6) & 63] : '=';
            Out += I + 2 < Text.size() ? Table[N & 63] : '=';
        }
        return Out;
    };
    const std::string Query = FormEncode({{"password", PASSWORD}});
    struct TCase {
        std::string Method;
        std::string Target;
        std::vector<std::string> Headers;
    };
    const std::vector<TCase> Cases = {
        {"GET", "/api/v1/state?" + Query, {}},
        {"GET", "/api/v1/state?" + FormEncode({{"token", PASSWORD}}), {}},
        {"GET", "/api/v1/state?" + FormEncode({{"access_token", PASSWORD}}), {}},
        {"GET", "/events?" + FormEncode({{"token", PASSWORD}}), {}},
        {"GET", "/api/v1/state", {Basic + Base64(":" + PASSWORD)}},
        {"GET", "/api/v1/state", {Basic + Base64("user:" + PASSWORD)}},
        {"POST", "/api/v1/sockets/a?" + Query, {JSON}},
        {"GET", "http://user:" + FormEncode({{"", PASSWORD}}).substr(1) + "@127.0.0.1:" + P + "/api/v1/state", {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Method + " " + Case.Target);
        const THttpResponse Answer =
            Send(Case.Method, Case.Target, Case.Headers, Case.Method == "POST" ? "{\"state\":\"on\"}" : "");
        // 401, or 400 or 404 for a target it does not take: never served.
        EXPECT_THAT(Answer.Status, testing::AnyOf(401, 400, 404)) << Answer.Body;
        EXPECT_EQ(Answer.Cookie("plonder-session"), "");
    }
    // The page and the sign-in form with the password in the query, not the body.
    const THttpResponse Page = Send("GET", "/?" + Query, {});
    EXPECT_EQ(Page.Status, 303);
    EXPECT_THAT(Page.Header("location"), testing::EndsWith("/signin"));
    const THttpResponse SignInPage = Send("GET", "/signin", {});
    const THttpResponse QuerySignIn =
        Send("POST", "/signin?" + Query,
             {OwnOrigin(Port()), "Content-Type: application/x-www-form-urlencoded", "Cookie: " + SignInPage.Cookies()},
             FormEncode({{"csrf", FormField(SignInPage.Body, "csrf")}}));
    EXPECT_NE(QuerySignIn.Status, 303) << "a password in the sign-in's URL signed in";
    EXPECT_EQ(QuerySignIn.Cookie("plonder-session"), "");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Presses(), 0u);
    // Neither the page nor the sign-in page shows the password it was given.
    EXPECT_THAT(SignInPage.Body + QuerySignIn.Body + Page.Body, testing::Not(testing::HasSubstr(PASSWORD)));
}

// Guessing from one address stops that address, not the household on another.
TEST_F(WebAttackTest, WrongPasswordsAreLimitedPerAddress)
{
    StartService();
    std::vector<int> Statuses;
    for (int Guess = 0; Guess < 20; ++Guess) {
        const THttpResponse Answer = PostSignIn(Port(), "guess " + std::to_string(Guess), "127.0.0.1");
        Statuses.push_back(Answer.Status);
        EXPECT_EQ(Answer.Cookie("plonder-session"), "");
        if (Answer.Status == 429) {
            EXPECT_THAT(Answer.Body, testing::HasSubstr("Too many wrong passwords"));
        }
    }
    EXPECT_THAT(Statuses, testing::Each(testing::AnyOf(401, 429)));
    EXPECT_EQ(Statuses.back(), 429) << "20 wrong passwords from one address and it may still guess";
    // The right password from the guessing address waits out the limit too...
    EXPECT_EQ(PostSignIn(Port(), PASSWORD, "127.0.0.1").Status, 429);
    // ...but another address signs in, and its session serves the page.
    const std::string Session = SignIn(Port(), PASSWORD, "127.0.0.2");
    EXPECT_EQ(Send("GET", "/", {"Cookie: " + Session}, "", "127.0.0.2").Status, 200);

    // The API's token is the same password: guessing it there is limited as well.
    std::vector<int> ApiStatuses;
    for (int Guess = 0; Guess < 20; ++Guess) {
        ApiStatuses.push_back(Send("GET", "/api/v1/state", {Bearer("guess " + std::to_string(Guess))}, "", "127.0.0.3").Status);
    }
    EXPECT_THAT(ApiStatuses, testing::Each(testing::AnyOf(401, 429)));
    EXPECT_EQ(ApiStatuses.back(), 429) << "20 wrong API tokens from one address and it may still guess";
    EXPECT_EQ(Send("GET", "/api/v1/state", {Bearer(PASSWORD)}, "", "127.0.0.4").Status, 200);
}

// 200 clients that send their headers a byte at a time hold no press up: the service is event
// driven, with no pool of threads for them to take.
TEST_F(WebAttackTest, SlowHeadersDoNotHoldUpAPress)
{
    StartService();
    constexpr int CLIENTS = 200;
    constexpr int PER_ADDRESS = 8;
    std::vector<std::unique_ptr<THttpConnection>> Slow;
    for (int Client = 0; Client < CLIENTS; ++Client) {
        Slow.push_back(std::make_unique<THttpConnection>(Port(), Address(1, 1 + Client / PER_ADDRESS)));
        Slow.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port()) + "\r\nX-Slow: ");
    }
    std::atomic<bool> Trickling = true;
    std::thread Trickle([&] {
        while (Trickling) {
            for (auto& Connection : Slow) {
                Connection->Send("x");
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    std::this_thread::sleep_for(1s);
    const auto Started = Clock::now();
    const THttpResponse Answer = PressByApi('c', "on");
    const auto Took = std::chrono::duration_cast<milliseconds>(Clock::now() - Started);
    const THttpResponse Asset = Send("GET", "/app.js", {});
    Trickling = false;
    Trickle.join();
    std::printf("the press took %lld ms beside %d trickling clients\n", static_cast<long long>(Took.count()), CLIENTS);
    EXPECT_EQ(Answer.Status, 200) << Answer.Body;
    EXPECT_EQ(Asset.Status, 200);
    EXPECT_TRUE(WaitForPresses(1));
    // The press itself holds the lines for 300 ms; the bound is far below any connection time-out
    // and far above a slow machine's press.
    EXPECT_LT(Took, 5s);
}

// The kernel's buffers for the service's sockets, in this test's network namespace, at their
// least: what a client does not read then stays in the service, where the test sees it.
std::string ShrinkSocketBuffers()
{
    for (const char* Setting : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
        std::ofstream File(Setting);
        File << "4096 4096 4096\n";
        File.flush();
        if (!File) {
            return std::string("cannot write ") + Setting;
        }
    }
    return "";
}

// A thousand event streams whose clients never read: each costs the service a bounded amount of
// memory however many events it is not sent, and a new page is still served.
TEST_F(WebAttackTest, AThousandEventStreamsThatNeverReadCostBoundedMemory)
{
    constexpr int STREAMS = 1000;
    constexpr int PER_ADDRESS = 8;
    ASSERT_GE(DescriptorLimit, rlim_t(STREAMS + 200)) << "RLIMIT_NOFILE's hard limit is too low";
    PLONDER_NEEDS("small socket buffers in the test's network namespace", ShrinkSocketBuffers());
    StartService();
    const std::string Session = SignIn(Port(), PASSWORD);
    ASSERT_EQ(Send("GET", "/", {"Cookie: " + Session}).Status, 200);
    ASSERT_EQ(PressByApi('a', "on").Status, 200);
    const long Before = Service->ResidentKiB();

    std::vector<std::unique_ptr<THttpConnection>> Streams;
    const std::string Get = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port()) + "\r\n" +
                            Bearer(PASSWORD) + "\r\nAccept: text/event-stream\r\n\r\n";
    for (int Stream = 0; Stream < STREAMS; ++Stream) {
        Streams.push_back(std::make_unique<THttpConnection>(Port(), Address(2, 1 + Stream / PER_ADDRESS), 1024));
        Streams.back()->Send(Get);
    }
    // The streams the service took: their answers wait, unread, in each socket.
    int Served = 0;
    WaitUntil(
        [&] {
            Served = 0;
            for (auto& Stream : Streams) {
                Served += Stream->Peek().rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
            }
            return Served == STREAMS;
        },
        30s, 100ms);
    EXPECT_EQ(Served, STREAMS) << "streams refused: the service's connection limits stop a household's pages";
    const long Open = Service->ResidentKiB();
    // Every state goes to every stream, and none is read: 20 presses, each a state as it starts
    // and one as it ends, ~1.5 KB each, are 60 KB a stream that the service cannot send.
    constexpr int PRESSES = 20;
    for (int Press = 0; Press < PRESSES; ++Press) {
        const THttpResponse Answer = PressByApi('a', Press % 2 == 0 ? "off" : "on");
        ASSERT_EQ(Answer.Status, 200) << Answer.Body;
    }
    const long After = Service->ResidentKiB();
    std::printf("%d of %d streams served; resident memory %ld KiB before them, %ld KiB with them open, %ld KiB "
                "after %d presses\n",
                Served, STREAMS, Before, Open, After, PRESSES);

    const auto Started = Clock::now();
    const THttpResponse Page = Send("GET", "/", {"Cookie: " + Session});
    const THttpResponse State = Send("GET", "/api/v1/state", {Bearer(PASSWORD)});
    const auto Took = std::chrono::duration_cast<milliseconds>(Clock::now() - Started);
    EXPECT_EQ(Page.Status, 200);
    EXPECT_EQ(State.Status, 200);
    EXPECT_THAT(State.Body, testing::HasSubstr("\"socket\":\"a\",\"label\":\"A\",\"state\":\"on\""));
    EXPECT_LT(Took, 5s);
    EXPECT_TRUE(Service->Running());
    // An open stream costs its connection's memory, which libmicrohttpd bounds...
    EXPECT_LT((Open - Before) / STREAMS, STREAM_KIB) << "KiB a stream";
    // ...and what it is not sent costs nothing more: kept, the 60 MB would show here.
    EXPECT_LT(After - Open, 8 * 1024) << "the service's memory grows with what its streams do not read";
}

} // namespace
