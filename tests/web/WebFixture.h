#pragma once

// The shipped plonder-web against a vexasim of the test's own, both in the test's own network
// namespace (so that 127.0.0.2 is a client address of its own) and with the test's own /run/lock.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonLog.h"
#include "tests/support/Deadline.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/SimProcess.h"
#include "tests/support/SimServiceTest.h"
#include "tests/support/RawHttp.h"
#include "tests/support/WholeFile.h"
#include "tests/web/EventStream.h"

namespace webtest {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Sanitizer builds on a loaded machine start slowly and reconnect late.
inline constexpr milliseconds LONG_WAIT{30000};

// A request as WebTest::Send sends it: the Host 127.0.0.1:Port unless Headers carry one (whole
// lines, "Origin: http://x"), its Content-Length, and Connection: close.
struct TRequest {
    std::string Method = "GET";
    std::string Path = "/";
    std::vector<std::string> Headers;
    std::string Body;
};

using simtest::TPress;

class WebTest : public simtest::SimServiceTest {
protected:
    void SetUp() override
    {
        PLONDER_REQUIRE_PRIVATE_NETWORK();
        StartSim(WEB_SCRATCH_DIRECTORY);
    }

    void TearDown() override
    {
        if (Web) {
            EXPECT_EQ(StopWeb(SIGTERM), 0) << WebErrors();
        }
        StopSim();
    }

    // The shipped program with Extra after the daemon's port; waits until it serves.
    void StartWeb(const std::vector<std::string>& Extra = {})
    {
        std::vector<std::string> Args = {WEB_PATH,      "--port",       std::to_string(Daemon->Port), "--listen-port",
                                         "0",           "--state-dir",  Directory + "/state",         "--timeout",
                                         "1000"};
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        WebErrorsPath = Directory + "/web." + std::to_string(++WebRuns) + ".err";
        Web = std::make_unique<TChildProcess>(Args, TChildOptions().Errors(TErrors::File, WebErrorsPath));
        std::smatch Match;
        const std::regex Serving("serving https?://[^ ]*:([0-9]+)/");
        // The match points into Errors.
        std::string Errors;
        ASSERT_TRUE(WaitUntil(
            [&] {
                Errors = WebErrors();
                return std::regex_search(Errors, Match, Serving);
            },
            LONG_WAIT))
            << WebErrors();
        Port = static_cast<uint16_t>(std::stoi(Match[1]));
    }

    // Starts it and waits until it says the board is reachable.
    void StartWebReachable(const std::vector<std::string>& Extra = {})
    {
        StartWeb(Extra);
        ASSERT_TRUE(WaitUntil([&] { return State()["board"]["reachable"] == true; }, LONG_WAIT)) << WebErrors();
    }

    int StopWeb(int Signal)
    {
        const int Status = Web->Stop(Signal);
        Web.reset();
        const std::string Errors = WebErrors();
        EXPECT_EQ(Errors.find("Sanitizer"), std::string::npos) << Errors;
        return Status;
    }

    std::string WebErrors() const { return ReadWholeFile(WebErrorsPath); }

    // The request on a connection of its own. It says Connection: close, so the answer is all that
    // comes before the service closes the connection (which then no longer counts against the
    // address): bytes after the answer show in its body.
    THttpResponse Send(const TRequest& Sent, const std::string& From = "127.0.0.1")
    {
        THttpConnection Connection(Port, From);
        if (!Connection.Send(Request(Sent.Method, Sent.Path, Port, Sent.Headers, Sent.Body))) {
            throw std::runtime_error("the service closed the connection while the request was sent");
        }
        Connection.ReadToEnd(LONG_WAIT);
        std::optional<THttpResponse> Answer = Connection.Read(milliseconds(0));
        if (!Answer) {
            throw std::runtime_error("no whole answer came: '" + Connection.Received() + "'");
        }
        Answer->Body += Connection.TakeReceived();
        return *Answer;
    }

    // GET /api/v1/state, with the password when there is one.
    nlohmann::json State()
    {
        std::vector<std::string> Headers;
        if (!Password.empty()) {
            Headers.push_back("Authorization: Bearer " + Password);
        }
        const THttpResponse Answer = Send({"GET", "/api/v1/state", Headers, ""});
        EXPECT_EQ(Answer.Status, 200) << Answer.Body;
        return nlohmann::json::parse(Answer.Body, nullptr, false);
    }

    std::string WritePasswordFile(const std::string& Text)
    {
        Password = Text;
        const std::string Path = Directory + "/password";
        std::ofstream(Path) << Text << "\n";
        return Path;
    }

    std::string WebErrorsPath;
    std::string Password;
    int WebRuns = 0;
    uint16_t Port = 0;
    std::unique_ptr<TChildProcess> Web;
};

inline int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace webtest
