/*
 * Runs a real mosquitto on the loopback interface for tests, together with the certificates,
 * clients and log reading they need. TBroker turns its settings into files in its directory,
 * starts mosquitto on them and waits until the port accepts a connection. The configuration is
 * read at start, so changed settings take effect through Reconfigure followed by Start.
 * TSubscriber and Publish drive mosquitto's command-line clients, while LogMark and
 * ReceivedPackets find out from the broker's log what clients sent. Setup failures are thrown as
 * std::runtime_error with the output of the failed program.
 */
#include "tests/support/Broker.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/support/Loopback.h"

namespace brokertest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void Run(const std::vector<std::string>& Args)
{
    const TRunResult Result = RunToEnd(Args, BROKER_TIMEOUT, TChildOptions().SearchPath().Errors(TErrors::Capture));
    if (Result.Exit != 0) {
        std::string Line;
        for (const auto& Arg : Args) {
            Line += Arg + " ";
        }
        throw std::runtime_error(Line + "failed (" + std::to_string(Result.Exit) + "): " + Result.Errors);
    }
}

// Replaces the whole file. The flush comes before the check because a buffered write can fail only
// then; a failed open shows up there too.
void Write(const std::string& Path, const std::string& Text)
{
    std::ofstream File(Path, std::ios::trunc);
    File << Text;
    if (!File.flush()) {
        throw std::runtime_error("cannot write " + Path);
    }
}

} // namespace

// Makes a self-signed CA, then a server key with a signing request, and last the certificate that
// the CA signs from it. Name prefixes each file, so two names can share a directory without mixing
// their CAs. The keys are left unencrypted, so no step stops to ask for a passphrase.
TCertificates MakeCertificates(const std::string& Directory, const std::string& Name)
{
    const std::string Base = Directory + "/" + Name;
    TCertificates Made{Base + ".ca.pem", Base + ".server.pem", Base + ".server.key"};
    const std::string CaKey = Base + ".ca.key";
    const std::string Request = Base + ".server.csr";
    const std::string Extensions = Base + ".server.ext";
    Write(Extensions, "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         CaKey, "-out", Made.CaFile, "-days", "2", "-subj", "/CN=" + Name + " test CA"});
    Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         Made.ServerKey, "-out", Request, "-subj", "/CN=localhost"});
    // openssl x509 does not take extensions over from the request by default, so the host names
    // are passed here; without them clients that check the host would refuse localhost and
    // 127.0.0.1.
    Run({"openssl", "x509", "-req", "-in", Request, "-CA", Made.CaFile, "-CAkey", CaKey, "-CAcreateserial", "-out",
         Made.ServerCertificate, "-days", "2", "-extfile", Extensions});
    return Made;
}

// Port 0 means pick a free one. The choice is made once and Reconfigure leaves it alone, so
// clients find a restarted broker at the same port. With Deferred the files are written but Start
// is left to the caller.
TBroker::TBroker(std::string Directory_, TBrokerSettings Settings_)
    : Directory(std::move(Directory_)), Settings(std::move(Settings_)),
      ListenPort(Settings.Port != 0 ? Settings.Port : UnusedPort())
{
    WriteConfig();
    if (!Settings.Deferred) {
        Start();
    }
}

// Leaves the broker stopped with the new files in place; the caller has to call Start.
void TBroker::Reconfigure(TBrokerSettings Settings_)
{
    Stop();
    Settings = std::move(Settings_);
    WriteConfig();
}

// SIGKILL gives mosquitto no chance to save its persistence file or to take leave of its clients,
// unlike the SIGTERM in Stop.
void TBroker::Kill()
{
    if (Process) {
        Process->Stop(SIGKILL);
        Process.reset();
    }
}

// A stopped process keeps its sockets open but answers nothing, so clients see silence instead of
// a closed connection. SIGTERM stays pending in that state until SIGCONT.
void TBroker::Freeze(bool Frozen)
{
    if (Process) {
        kill(Process->Id(), Frozen ? SIGSTOP : SIGCONT);
    }
}

void TBroker::WriteConfig()
{
    std::string Config = Settings.Persistence ? "persistence true\npersistence_location " + Directory + "/\n"
                                              : std::string("persistence false\n");
    if (Settings.NoDelay) {
        Config += "set_tcp_nodelay true\n";
    }
    for (const auto& Line : Settings.ExtraLines) {
        Config += Line + "\n";
    }
    Config += "per_listener_settings false\n"
                         "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
                         "connection_messages true\n";
    // mosquitto logs the packets it receives at debug level, and ReceivedPackets depends on those
    // lines.
    if (Settings.LogPackets) {
        Config += "log_type debug\n";
    }
    // As root mosquitto would change to its own user, who may not read the test's files.
    if (geteuid() == 0) {
        Config += "user root\n";
    }
    Config += "listener " + std::to_string(ListenPort) + " 127.0.0.1\n";
    if (Settings.Users.empty()) {
        Config += "allow_anonymous true\n";
    } else {
        // Written in the clear, then hashed in place: no password on a command line.
        const std::string Passwords = Directory + "/passwords";
        std::string Lines;
        for (const auto& User : Settings.Users) {
            Lines += User.Name + ":" + User.Password + "\n";
        }
        // The file is written afresh each time because -U hashes whatever stands in the password
        // field, even an earlier hash.
        Write(Passwords, Lines);
        Run({"mosquitto_passwd", "-U", Passwords});
        Config += "allow_anonymous false\npassword_file " + Passwords + "\n";
    }
    // These options belong to the listener declared before them, so they must follow the listener
    // line.
    if (Settings.Tls) {
        Config += "certfile " + Settings.Tls->ServerCertificate + "\nkeyfile " + Settings.Tls->ServerKey + "\n";
    }
    if (!Settings.RefusedSubscriptions.empty()) {
        std::string Acls;
        for (const auto& Filter : Settings.RefusedSubscriptions) {
            // Filters a/# and b/# give two objects with one comma between them. A filter is
            // inserted as it stands, so it must need no JSON escaping.
            Acls += std::string(Acls.empty() ? "" : ",") + R"({"acltype":"subscribePattern","topic":")" + Filter +
                    R"(","priority":0,"allow":false})";
        }
        // Everything else allowed; the refusal holds for clients without a user name.
        Write(Directory + "/dynsec.json",
              R"({"defaultACLAccess":{"publishClientSend":true,"publishClientReceive":true,"subscribe":true,)"
              R"("unsubscribe":true},"clients":[],)"
              R"("groups":[{"groupname":"anonymous","roles":[{"rolename":"refused"}]}],)"
              R"("roles":[{"rolename":"refused","acls":[)" +
                  Acls + R"(]}],"anonymousGroup":"anonymous"})");
        Config += std::string("plugin ") + MOSQUITTO_PLUGIN_DIRECTORY + "/mosquitto_dynamic_security.so\n" +
                  "plugin_opt_config_file " + Directory + "/dynsec.json\n";
    }
    Write(Directory + "/mosquitto.conf", Config);
}

TBroker::~TBroker()
{
    Stop();
}

void TBroker::Start()
{
    Process = std::make_unique<TChildProcess>(
        std::vector<std::string>{"mosquitto", "-c", Directory + "/mosquitto.conf"},
        TChildOptions().SearchPath().Errors(TErrors::File, LogPath()));
    const auto Deadline = Clock::now() + BROKER_TIMEOUT;
    for (;;) {
        const int Fd = TryConnectLoopback(ListenPort);
        if (Fd >= 0) {
            close(Fd);
            return;
        }
        // An early exit ends the wait without using up the timeout. The log is read into the
        // exception, as it holds mosquitto's own reason.
        if (!Process->Running() || Clock::now() > Deadline) {
            std::ifstream Log(LogPath());
            const std::string Text((std::istreambuf_iterator<char>(Log)), std::istreambuf_iterator<char>());
            Process.reset();
            throw std::runtime_error("mosquitto did not listen on port " + std::to_string(ListenPort) + ": " + Text);
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Byte offset of the log's present end, or 0 while there is no log. Taken before an action and
// passed to ReceivedPackets, it hides the packets logged earlier.
size_t TBroker::LogMark() const
{
    std::ifstream Log(LogPath(), std::ios::ate | std::ios::binary);
    return Log ? static_cast<size_t>(Log.tellg()) : 0;
}

std::vector<TReceivedPacket> TBroker::ReceivedPackets(size_t Mark) const
{
    std::ifstream Log(LogPath(), std::ios::binary);
    Log.seekg(static_cast<std::streamoff>(Mark));
    // "Received PUBLISH from auto-1F2E (d0, q1, r1, m3, 'plonder/b6E/availability', ... (7 bytes))"
    static const std::regex Line(
        "Received ([A-Z]+) from (\\S+)"
        "(?: \\(d[01], q[012], r([01]), m[0-9]+, '(.*)', \\.\\.\\. \\(([0-9]+) bytes\\)\\))?$");
    std::vector<TReceivedPacket> Packets;
    for (std::string Text; std::getline(Log, Text);) {
        std::smatch Match;
        if (std::regex_search(Text, Match, Line)) {
            // The bracketed details are optional in the pattern: a packet logged without them gets
            // an empty topic, no retain flag and 0 bytes. The sample line above gives retained
            // true and 7 bytes.
            TReceivedPacket Packet{Match[1], Match[2], Match[4], Match[3] == "1", 0};
            if (Match[5].matched) {
                Packet.Bytes = std::stoul(Match[5]);
            }
            Packets.push_back(std::move(Packet));
        }
    }
    return Packets;
}

void TBroker::Stop()
{
    if (Process) {
        Process->Stop(SIGTERM);
        Process.reset();
    }
}

bool TBroker::Running()
{
    return Process && Process->Running();
}

TSubscriber::TSubscriber(uint16_t Port, const std::vector<std::string>& Filters, const std::vector<std::string>& Extra)
    : Process(
          [&] {
              // Retain flag, topic and payload, one message a line.
              std::vector<std::string> Args = {"mosquitto_sub", "-p", std::to_string(Port), "-q", "1", "-F", "%r %t %p"};
              // An -h in Extra replaces the default host, for instance when a certificate must
              // match a name.
              if (std::find(Extra.begin(), Extra.end(), "-h") == Extra.end()) {
                  Args.insert(Args.end(), {"-h", "127.0.0.1"});
              }
              Args.insert(Args.end(), Extra.begin(), Extra.end());
              for (const auto& Filter : Filters) {
                  Args.insert(Args.end(), {"-t", Filter});
              }
              return Args;
          }(),
          TChildOptions().SearchPath().Errors(TErrors::Inherit))
{
}

std::optional<TMessage> TSubscriber::Next(milliseconds Timeout)
{
    const auto Line = Process.ReadLine(Timeout);
    if (!Line) {
        return std::nullopt;
    }
    TMessage Message;
    // Only the first two spaces separate fields, so a payload may contain more. "1 a/b on off" has
    // them at 1 and 5, giving retained, topic "a/b" and payload "on off".
    const size_t First = Line->find(' ');
    const size_t Second = First == std::string::npos ? std::string::npos : Line->find(' ', First + 1);
    Message.Retained = Line->substr(0, First) == "1";
    Message.Topic = Line->substr(First + 1, Second == std::string::npos ? std::string::npos : Second - First - 1);
    Message.Payload = Second == std::string::npos ? "" : Line->substr(Second + 1);
    Seen.push_back(Message);
    return Message;
}

// Messages that do not match are consumed on the way: they remain in Seen, but a later call will
// not return them, so wait in order of arrival. No Payload accepts any, while an empty one matches
// only an empty message.
std::optional<TMessage> TSubscriber::WaitFor(const std::string& Topic, const std::optional<std::string>& Payload,
                                             milliseconds Timeout)
{
    const auto Deadline = Clock::now() + Timeout;
    while (Clock::now() < Deadline) {
        const auto Left = std::chrono::duration_cast<milliseconds>(Deadline - Clock::now());
        const auto Message = Next(Left);
        if (!Message) {
            return std::nullopt;
        }
        if (Message->Topic == Topic && (!Payload || Message->Payload == *Payload)) {
            return Message;
        }
    }
    return std::nullopt;
}

// Hands back a failed exit instead of throwing, so a test can expect a refusal. An empty payload
// needs -n, which sends a zero-length message; sent with the retain flag, that clears the topic's
// retained message.
TRunResult Publish(uint16_t Port, const std::string& Topic, const std::string& Payload,
                   const std::vector<std::string>& Extra)
{
    std::vector<std::string> Args = {"mosquitto_pub", "-p", std::to_string(Port), "-q", "1", "-t", Topic};
    if (Payload.empty()) {
        Args.push_back("-n");
    } else {
        Args.insert(Args.end(), {"-m", Payload});
    }
    if (std::find(Extra.begin(), Extra.end(), "-h") == Extra.end()) {
        Args.insert(Args.end(), {"-h", "127.0.0.1"});
    }
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    return RunToEnd(Args, BROKER_TIMEOUT, TChildOptions().SearchPath().Errors(TErrors::Capture));
}

} // namespace brokertest
