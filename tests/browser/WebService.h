#pragma once

// The shipped plonder-web of the test's own, against a vexasim the test started, on a port it picked
// itself (--listen-port 0: the address it prints once listening says which), its log in a file so
// that no pipe fills however much it logs. And signing in as the page's form does.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RawHttp.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Deadline.h"
#include "tests/support/WholeFile.h"

namespace webtest {

// Sanitizer builds on a loaded machine start slowly.
inline constexpr std::chrono::milliseconds WEB_STARTUP{30000};

class TWebService {
public:
    // In Directory: the password file (when Password is given), the state directory and the log.
    TWebService(const std::string& Directory, uint16_t DaemonPort, const std::optional<std::string>& Password,
                const std::vector<std::string>& Extra = {})
        : ErrorsPath(Directory + "/plonder-web.err")
    {
        std::vector<std::string> Args = {WEB_PATH, "--port", std::to_string(DaemonPort), "--listen-port", "0",
                                         "--state-dir", Directory + "/state"};
        if (Password) {
            const std::string PasswordPath = Directory + "/password";
            std::ofstream(PasswordPath) << *Password << "\n";
            Args.insert(Args.end(), {"--password-file", PasswordPath});
        }
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        Process = std::make_unique<TChildProcess>(Args, TChildOptions().Errors(TErrors::File, ErrorsPath));
        const std::regex Serving("serving https?://[^ ]*:([0-9]+)/");
        std::smatch Found;
        std::string Errors;
        const bool Listening = WaitUntil(
            [&] {
                Errors = this->Errors();
                return std::regex_search(Errors, Found, Serving) || !Process->Running();
            },
            WEB_STARTUP);
        if (!Listening || Found.empty()) {
            throw std::runtime_error("plonder-web did not say where it serves:\n" + Errors);
        }
        Port = static_cast<uint16_t>(std::stoi(Found[1]));
    }

    std::string Errors() const { return ReadWholeFile(ErrorsPath); }
    long ResidentKiB() const { return Process->ResidentKiB(); }
    pid_t Id() const { return Process->Id(); }
    bool Running() { return Process->Running(); }
    int Stop(int Signal = SIGTERM) { return Process->Stop(Signal); }

    // Its processor time so far (user and system), in clock ticks, from /proc/PID/stat.
    long CpuTicks() const
    {
        std::ifstream Stat("/proc/" + std::to_string(Process->Id()) + "/stat");
        std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
        std::istringstream Fields(Text.substr(Text.rfind(')') + 2));
        std::string Field;
        long Ticks = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int Index = 3; Index <= 15 && Fields >> Field; ++Index) {
            if (Index >= 14) {
                Ticks += std::stol(Field);
            }
        }
        return Ticks;
    }

    // Its open descriptors.
    size_t Descriptors() const
    {
        size_t Count = 0;
        const std::string Folder = "/proc/" + std::to_string(Process->Id()) + "/fd";
        for (auto It = std::filesystem::directory_iterator(Folder); It != std::filesystem::directory_iterator(); ++It) {
            ++Count;
        }
        return Count;
    }

    uint16_t Port = 0;
    const std::string ErrorsPath;

private:
    std::unique_ptr<TChildProcess> Process;
};

// The Origin a browser sends with the service's own page's POSTs.
inline std::string OwnOrigin(uint16_t Port)
{
    return "Origin: http://127.0.0.1:" + std::to_string(Port);
}

// The sign-in page's answer to Password from From, as the page's form sends it (the pre-session
// cookie and form token of the sign-in page fetched first from the same address).
inline THttpResponse PostSignIn(uint16_t Port, const std::string& Password, const std::string& From = "127.0.0.1")
{
    const THttpResponse Page = Exchange(Port, Request("GET", "/signin", Port), From);
    std::vector<std::string> Headers = {OwnOrigin(Port), "Content-Type: application/x-www-form-urlencoded"};
    if (const std::string Cookies = Page.Cookies(); !Cookies.empty()) {
        Headers.push_back("Cookie: " + Cookies);
    }
    return Exchange(Port,
                    Request("POST", "/signin", Port, Headers,
                            FormEncode({{"password", Password}, {"csrf", FormField(Page.Body, "csrf")}})),
                    From);
}

// A session's Cookie header value, signed in from From; throws when the sign-in fails.
inline std::string SignIn(uint16_t Port, const std::string& Password, const std::string& From = "127.0.0.1")
{
    const THttpResponse Answer = PostSignIn(Port, Password, From);
    const std::string Session = Answer.Cookie("plonder-session");
    if (Answer.Status != 303 || Session.empty()) {
        throw std::runtime_error("signing in failed: " + std::to_string(Answer.Status) + " " + Answer.Body);
    }
    return "plonder-session=" + Session;
}

// Whether the service has its connection to the board up within Timeout (it listens before it is):
// a press before then is answered 503, nothing pressed.
inline bool WaitForBoard(uint16_t Port, const std::optional<std::string>& Password,
                         std::chrono::milliseconds Timeout = WEB_STARTUP)
{
    const std::vector<std::string> Auth =
        Password ? std::vector<std::string>{"Authorization: Bearer " + *Password} : std::vector<std::string>{};
    return WaitUntil(
        [&] {
            return Exchange(Port, Request("GET", "/api/v1/state", Port, Auth)).Body.find("\"reachable\":true") !=
                   std::string::npos;
        },
        Timeout);
}

// Raises this process's soft limit of open descriptors to its hard limit (the children started
// afterwards, the service among them, inherit it); the limit now.
inline rlim_t RaiseDescriptorLimit()
{
    rlimit Limit{};
    getrlimit(RLIMIT_NOFILE, &Limit);
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Limit);
    getrlimit(RLIMIT_NOFILE, &Limit);
    return Limit.rlim_cur;
}

} // namespace webtest
