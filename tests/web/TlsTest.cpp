// Catches a service that does not serve HTTPS with the certificate it was given, whose session
// cookie lacks Secure under TLS, or that starts (or fails to start) silently on a port it cannot
// have or a key it cannot use.
#include "tests/web/WebFixture.h"

#include "tests/support/Loopback.h"

namespace webtest {
namespace {

// Adds to WebTest a certificate and key made anew for each test, and a way to send requests over
// TLS. It starts no service: a test does that itself and must set Port before calling OverTls.
class TlsTest : public WebTest {
protected:
    void SetUp() override
    {
        WebTest::SetUp();
        // A fatal failure or skip in the base SetUp returns only from that function, so without
        // this check the code below would run on with no simulator started.
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        Cert = Directory + "/cert.pem";
        Key = Directory + "/key.pem";
        // -x509 makes a self-signed certificate instead of a signing request, and -nodes leaves
        // the key without a passphrase, so nothing has to be typed to load it.
        const TRunResult Made =
            RunToEnd({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Key, "-out", Cert,
                      "-days", "1", "-subj", "/CN=localhost"},
                     LONG_WAIT, TChildOptions().SearchPath().Errors(TErrors::Capture));
        ASSERT_EQ(Made.Exit, 0) << "openssl (package openssl) could not make a certificate: " << Made.Errors;
    }

    // One request through openssl s_client; its whole answer as text.
    std::string OverTls(const std::string& Request)
    {
        const std::string RequestPath = Directory + "/request." + std::to_string(++Requests);
        // The temporary stream is closed at the end of this statement, so the request is written
        // out before openssl reads it.
        std::ofstream(RequestPath) << Request;
        // The shell is there for the redirections, and exec puts openssl in its place. With
        // -quiet, s_client prints no session details and does not stop at the end of its input, so
        // it waits for the answer until the service closes; requests therefore say Connection:
        // close.
        const TRunResult Got = RunToEnd({"sh", "-c", "exec openssl s_client -quiet -connect 127.0.0.1:" +
                                                       std::to_string(Port) + " -servername localhost < '" +
                                                       RequestPath + "' 2>/dev/null"},
                                        LONG_WAIT, TChildOptions().SearchPath().Errors(TErrors::Capture));
        return Got.Output;
    }

    std::string Cert;
    std::string Key;
    int Requests = 0;
};

TEST_F(TlsTest, HttpsServesWithTheCertificateAndTheSessionCookieIsSecure)
{
    // The space makes the sign-in below depend on form decoding: the body sends it as pass+word.
    const std::string Path = WritePasswordFile("pass word");
    std::vector<std::string> Args = {WEB_PATH,   "--port",        std::to_string(Daemon->Port), "--listen-port",
                                     "0",        "--state-dir",   Directory + "/state",         "--tls-cert",
                                     Cert,       "--tls-key",     Key,                          "--password-file",
                                     Path};
    WebErrorsPath = Directory + "/web.tls.err";
    Web = std::make_unique<TChildProcess>(Args, TChildOptions().Errors(TErrors::File, WebErrorsPath));
    std::smatch Match;
    std::string Errors;
    // Port 0 leaves the choice to the system, so the real port is known only from this line of the
    // error output.
    ASSERT_TRUE(WaitUntil(
        [&] {
            Errors = WebErrors();
            return std::regex_search(Errors, Match, std::regex("serving https://127\\.0\\.0\\.1:([0-9]+)/"));
        },
        LONG_WAIT))
        << WebErrors();
    Port = static_cast<uint16_t>(std::stoi(Match[1]));
    const std::string Host = "Host: 127.0.0.1:" + std::to_string(Port) + "\r\nConnection: close\r\n";
    const std::string Page = OverTls("GET /signin HTTP/1.1\r\n" + Host + "\r\n");
    ASSERT_NE(Page.find("HTTP/1.1 200"), std::string::npos) << Page << WebErrors();
    // The part before Secure cannot cross a carriage return, so Secure has to stand in the same
    // header line as the token.
    ASSERT_TRUE(std::regex_search(Page, Match, std::regex("plonder-signin=([0-9a-f]{64});[^\r]*; Secure")))
        << Page;
    const std::string Token = Match[1];
    const std::string Body = "password=pass+word&csrf=" + Token;
    const std::string Signed =
        OverTls("POST /signin HTTP/1.1\r\n" + Host + "Origin: https://127.0.0.1:" + std::to_string(Port) +
                "\r\nCookie: plonder-signin=" + Token +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(Body.size()) + "\r\n\r\n" + Body);
    EXPECT_NE(Signed.find("HTTP/1.1 303"), std::string::npos) << Signed;
    EXPECT_TRUE(std::regex_search(Signed, std::regex("Set-Cookie: plonder-session=[0-9a-f]{64}; Path=/; HttpOnly; "
                                                     "SameSite=Strict; Max-Age=[0-9]+; Secure")))
        << Signed;
    // Plain HTTP on the TLS port gets nothing served.
    THttpConnection Plain(Port);
    // The password goes along, so a missing board cannot be put down to a request without one.
    ASSERT_TRUE(Plain.Send("GET /api/v1/state HTTP/1.1\r\n" + Host + "Authorization: Bearer pass word\r\n\r\n"));
    Plain.ReadToEnd(LONG_WAIT);
    EXPECT_EQ(Plain.Received().find("\"board\""), std::string::npos) << Plain.Received();
}

// Each start is run to its end and Web stays empty, so TearDown has no service to stop.
TEST_F(TlsTest, AStartThatCannotListenOrUseItsKeyFailsSayingWhy)
{
    TLoopbackListener Taken;
    struct Case {
        std::vector<std::string> Args;
        std::string Said;
    };
    const std::string Garbage = Directory + "/garbage.pem";
    std::ofstream(Garbage) << "not a key\n";
    // The last two cases pair one usable file with the garbage one, and ask for port 0 so that a
    // taken port cannot be what stops them.
    const std::vector<Case> Cases = {
        {{"--listen-port", std::to_string(Taken.Port())},
         "cannot listen at 127.0.0.1:" + std::to_string(Taken.Port()) + ": Address already in use"},
        {{"--listen-port", "0", "--tls-cert", Cert, "--tls-key", Garbage}, "libmicrohttpd could not start"},
        {{"--listen-port", "0", "--tls-cert", Garbage, "--tls-key", Key}, "libmicrohttpd could not start"},
    };
    for (const Case& c : Cases) {
        std::vector<std::string> Args = {WEB_PATH, "--port", std::to_string(Daemon->Port), "--state-dir",
                                         Directory + "/state"};
        Args.insert(Args.end(), c.Args.begin(), c.Args.end());
        const TRunResult Result = RunToEnd(Args, LONG_WAIT);
        EXPECT_EQ(Result.Exit, 1) << c.Said << "\n" << Result.Errors;
        EXPECT_NE(Result.Errors.find(c.Said), std::string::npos) << Result.Errors;
    }
}

} // namespace
} // namespace webtest
