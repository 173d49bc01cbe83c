// Catches a password that is not asked for, one taken from a URL, a session cookie without its
// flags, a sign-in without its form token, wrong passwords that are not limited or that lock out
// every address, and a sign-out that leaves the session usable.
#include "tests/web/WebFixture.h"

namespace webtest {
namespace {

const std::string FORM = "Content-Type: application/x-www-form-urlencoded";

class SignInTest : public WebTest {
protected:
    // The sign-in page's token, as its cookie header for the next request.
    std::pair<std::string, std::string> SignInForm(const std::string& From = "127.0.0.1")
    {
        const THttpResponse Page = Send({"GET", "/signin", {}, ""}, From);
        EXPECT_EQ(Page.Status, 200);
        std::smatch Match;
        const std::string Cookie = Page.Header("Set-Cookie");
        EXPECT_TRUE(std::regex_search(Cookie, Match, std::regex("^plonder-signin=([0-9a-f]{64});"))) << Cookie;
        return {Match[1], "Cookie: plonder-signin=" + std::string(Match[1])};
    }

    THttpResponse SignIn(const std::string& Given, const std::string& From = "127.0.0.1")
    {
        const auto [Token, Cookie] = SignInForm(From);
        return Send({"POST", "/signin", {FORM, Cookie}, "password=" + Given + "&csrf=" + Token}, From);
    }
};

TEST_F(SignInTest, ThePasswordOpensASessionAndWrongOnesAreLimitedPerAddress)
{
    const std::string Path = WritePasswordFile("correct horse");
    StartWebReachable({"--password-file", Path});
    // Nothing without it, also on loopback; a password in the URL counts for nothing.
    EXPECT_EQ(Send({"GET", "/", {}, ""}).Status, 303);
    EXPECT_EQ(Send({"GET", "/", {}, ""}).Header("Location"), "/signin");
    EXPECT_EQ(Send({"GET", "/api/v1/state?password=correct+horse", {}, ""}).Status, 401);
    EXPECT_EQ(Send({"GET", "/api/v1/state?token=correct+horse", {}, ""}).Status, 401);
    EXPECT_EQ(Send({"GET", "/events", {}, ""}).Status, 401);
    const THttpResponse Unsigned = Send({"POST", "/api/v1/sockets/a", {"Content-Type: application/json"}, R"({"state":"on"})"});
    EXPECT_EQ(Unsigned.Status, 401);
    EXPECT_EQ(nlohmann::json::parse(Unsigned.Body, nullptr, false).value("error", ""), "not-signed-in");
    EXPECT_EQ(Send({"GET", "/app.js", {}, ""}).Status, 200) << "an asset needs no sign-in";

    // The sign-in form's own token is needed.
    EXPECT_EQ(Send({"POST", "/signin", {FORM}, "password=correct+horse"}).Status, 403);
    const auto [Token, Cookie] = SignInForm();
    EXPECT_EQ(Send({"POST", "/signin", {FORM, Cookie}, "password=correct+horse&csrf=" + std::string(64, '0')}).Status,
              403);

    // Five wrong ones are answered as such; then the address waits (its waits, and that the right
    // one waits too, are AuthTest's: here a slow machine may see a wait of a second pass).
    for (int i = 0; i < 5; ++i) {
        const THttpResponse Wrong = SignIn("wrong");
        EXPECT_EQ(Wrong.Status, 401) << i;
        EXPECT_NE(Wrong.Body.find("Wrong password."), std::string::npos) << i;
        EXPECT_FALSE(Wrong.Header("Set-Cookie").starts_with("plonder-session=")) << i;
    }
    int Limited = 0;
    for (int i = 0; i < 15; ++i) {
        const THttpResponse Again = SignIn("wrong");
        ASSERT_TRUE(Again.Status == 429 || Again.Status == 401) << i << ": " << Again.Status;
        if (Again.Status == 429) {
            ++Limited;
            EXPECT_NE(Again.Body.find("Too many wrong passwords from this address; try again in "), std::string::npos)
                << Again.Body;
            EXPECT_TRUE(Again.Has("Retry-After"));
        }
    }
    EXPECT_GE(Limited, 1) << "20 wrong passwords from one address, none held up";

    // Another address is not held up.
    const THttpResponse Right = SignIn("correct+horse", "127.0.0.2");
    ASSERT_EQ(Right.Status, 303) << Right.Body;
    EXPECT_EQ(Right.Header("Location"), "/");
    std::string SessionCookie;
    for (const auto& Set : Right.All("Set-Cookie")) {
        if (Set.starts_with("plonder-session=")) {
            SessionCookie = Set;
        }
    }
    std::smatch Match;
    ASSERT_TRUE(std::regex_search(SessionCookie, Match, std::regex("^plonder-session=([0-9a-f]{64});"))) << SessionCookie;
    for (const char* Flag : {"; HttpOnly", "; SameSite=Strict", "; Path=/", "; Max-Age="}) {
        EXPECT_NE(SessionCookie.find(Flag), std::string::npos) << Flag << " missing: " << SessionCookie;
    }
    EXPECT_EQ(SessionCookie.find("Secure"), std::string::npos) << "Secure without TLS: " << SessionCookie;
    const std::string Session = "Cookie: plonder-session=" + std::string(Match[1]);
    const THttpResponse Page = Send({"GET", "/", {Session}, ""}, "127.0.0.2");
    EXPECT_EQ(Page.Status, 200);
    EXPECT_EQ(Page.Body.find("correct horse"), std::string::npos);
    EXPECT_EQ(Send({"GET", "/api/v1/state", {Session}, ""}).Status, 200);
    EXPECT_EQ(Send({"GET", "/api/v1/state", {"Authorization: Bearer correct horse"}, ""}, "127.0.0.3").Status, 200);

    // The sign-out ends the session; it takes the page's form token.
    ASSERT_TRUE(std::regex_search(Page.Body, Match, std::regex("[0-9a-f]{64}")));
    const std::string FormToken = Match[0];
    EXPECT_EQ(Send({"POST", "/signout", {FORM, Session}, "csrf=" + std::string(64, '1')}).Status, 403);
    const THttpResponse Out = Send({"POST", "/signout", {FORM, Session}, "csrf=" + FormToken});
    EXPECT_EQ(Out.Status, 303);
    EXPECT_EQ(Out.Header("Location"), "/signin");
    EXPECT_EQ(Send({"GET", "/", {Session}, ""}).Status, 303);
    EXPECT_EQ(Send({"GET", "/api/v1/state", {Session}, ""}).Status, 401);

    // No credential in the log.
    EXPECT_EQ(WebErrors().find("correct"), std::string::npos) << WebErrors();
    EXPECT_EQ(WebErrors().find(std::string(Match[0])), std::string::npos);
    EXPECT_EQ(Presses().size(), 0u);
}

} // namespace
} // namespace webtest
