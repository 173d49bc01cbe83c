/*
 * Turns the command line and the environment into one checked TWebOptions, and reads the files
 * that it names. ParseWebOptions builds the cxxopts parser, fills the daemon part first and then
 * checks the web options one by one; the check that an open address has a password comes after
 * both values are settled. A bad value or an unusable file ends in EUsage, so a caller has one
 * exception type to handle for the user's mistakes. The two file readers are separate calls for
 * after parsing, and no state is kept between calls.
 */
#include "web/WebOptions.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <cxxopts.hpp>

#include "PlonderVersion.h"
#include "options/ArgumentChecks.h"
#include "options/DaemonOptions.h"

namespace {

constexpr uint16_t DEFAULT_LISTEN_PORT = 8423;
// Enough for every phone and page of a household many times over, and for a thousand open event
// streams; each costs a descriptor and at most one connection's memory (see HttpServer.h).
constexpr unsigned DEFAULT_MAX_CONNECTIONS = 2048;
// One client address cannot take more than an eighth of them.
constexpr unsigned DEFAULT_MAX_CONNECTIONS_PER_ADDRESS = 256;
// In bytes, 1,048,576; a file of exactly this size is still taken.
constexpr size_t OPTION_FILE_MAX = 1024 * 1024;

// An unset variable and one set to nothing both come back as "", so callers need only test for
// empty.
std::string Environment(const char* Name)
{
    const char* Value = std::getenv(Name);
    return Value != nullptr ? Value : "";
}

// inet_pton takes numeric literals only, so a name such as localhost is refused and no lookup is
// made. The parsed bytes are dropped: the text itself is what IsLoopbackAddress and the server
// settings use later.
std::string ParseListen(const std::string& Text)
{
    in_addr V4{};
    in6_addr V6{};
    if (inet_pton(AF_INET, Text.c_str(), &V4) != 1 && inet_pton(AF_INET6, Text.c_str(), &V6) != 1) {
        throw EUsage("--listen must be an IPv4 or IPv6 address (0.0.0.0 or :: for all), not '" + Text + "'");
    }
    return Text;
}

// A name the Host header may carry: a host name as ParseHost takes it, lower case.
std::string ParseServerName(const std::string& Text)
{
    std::string Name = ParseHost("server-name", Text, THostForms::NameOrIPAddress);
    for (char& C : Name) {
        // tolower is undefined for a negative char, hence the step through unsigned char.
        C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    }
    return Name;
}

// The first usable variable wins, in the order STATE_DIRECTORY, XDG_STATE_HOME, HOME. The
// directory is only named here, neither created nor tested.
std::string DefaultStateDirectory()
{
    // systemd's StateDirectory=: a colon-separated list when the unit names several.
    if (const std::string Systemd = Environment("STATE_DIRECTORY"); !Systemd.empty()) {
        // "/var/lib/a:/var/lib/b" gives "/var/lib/a"; without a colon find returns npos and substr
        // keeps the whole text.
        return Systemd.substr(0, Systemd.find(':'));
    }
    // A relative XDG_STATE_HOME is passed over and HOME is tried, so that the directory does not
    // depend on where the service was started.
    if (const std::string Xdg = Environment("XDG_STATE_HOME"); !Xdg.empty() && Xdg.front() == '/') {
        return Xdg + "/plonder-web";
    }
    if (const std::string Home = Environment("HOME"); !Home.empty()) {
        return Home + "/.local/state/plonder-web";
    }
    throw EUsage("--state-dir is needed: neither STATE_DIRECTORY, XDG_STATE_HOME nor HOME is set");
}

// Used for both parsing and the help text, so the two cannot drift apart. Numbers are declared as
// strings, leaving range checks and the naming of the option to ParseNumber. Options without a
// default are looked up with count() before they are read.
cxxopts::Options MakeParser()
{
    cxxopts::Options Parser("plonder-web",
                            "Serves a page and a JSON API that switch the mains sockets A to D behind a Vexa\n"
                            "board, for the phones and computers of the home network: each press is one 300 ms\n"
                            "key press through the device daemon, every request confirmed by the board. It\n"
                            "listens on loopback unless told otherwise; any other address needs a password.\n"
                            "Runs until SIGINT, SIGTERM or SIGHUP (exit status 0); status 2 for a bad command\n"
                            "line.");
    Parser.custom_help("[OPTION...]");
    AddDaemonOptions(Parser, true);
    Parser.add_options()(
        "listen", "the address to listen at: IPv4 or IPv6, 0.0.0.0 or :: for all",
        cxxopts::value<std::string>()->default_value("127.0.0.1"), "ADDRESS")(
        "listen-port", "the TCP port to listen at (0: any free one)",
        cxxopts::value<std::string>()->default_value(std::to_string(DEFAULT_LISTEN_PORT)), "N")(
        "password-file",
        "file whose first line is the password of the page and the API (needed for any address but loopback; "
        "under systemd, default $CREDENTIALS_DIRECTORY/password)",
        cxxopts::value<std::string>(), "PATH")("server-name", "a further name the service is reached by (repeatable)",
                                               cxxopts::value<std::vector<std::string>>(), "NAME")(
        "tls-cert", "serve HTTPS with this certificate (PEM; needs --tls-key)", cxxopts::value<std::string>(),
        "PATH")("tls-key", "the certificate's private key (PEM)", cxxopts::value<std::string>(), "PATH")(
        "state-dir", "where the timers are kept (default $STATE_DIRECTORY, else ~/.local/state/plonder-web)",
        cxxopts::value<std::string>(), "DIR")(
        "max-connections", "connections open at once, in all",
        cxxopts::value<std::string>()->default_value(std::to_string(DEFAULT_MAX_CONNECTIONS)), "N")(
        "max-connections-per-address", "connections open at once from one client address (IPv6: its /64)",
        cxxopts::value<std::string>()->default_value(std::to_string(DEFAULT_MAX_CONNECTIONS_PER_ADDRESS)), "N")(
        "version", "print the version and exit")("h,help", "show this help");
    return Parser;
}

} // namespace

bool IsLoopbackAddress(const std::string& Address)
{
    in_addr V4{};
    if (inet_pton(AF_INET, Address.c_str(), &V4) == 1) {
        return (ntohl(V4.s_addr) >> 24) == 127;
    }
    in6_addr V6{};
    if (inet_pton(AF_INET6, Address.c_str(), &V6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&V6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&V6) && V6.s6_addr[12] == 127;
    }
    // Text that is no IP literal counts as not loopback, which makes ParseWebOptions ask for a
    // password.
    return false;
}

std::string WebUsage()
{
    return "Usage: plonder-web [--host H] [--port P] [--uid U] [--timeout MS] [--listen ADDRESS]\n"
           "                   [--listen-port N] [--password-file PATH] [--server-name NAME]...\n"
           "                   [--tls-cert PATH --tls-key PATH] [--state-dir DIR]\n"
           "Try 'plonder-web --help' for more.";
}

std::string WebHelp()
{
    return MakeParser().help();
}

std::string WebVersion()
{
    // The two literals are joined by the preprocessor's rules, so PLONDER_VERSION must expand to a
    // string literal.
    return "plonder-web " PLONDER_VERSION;
}

TWebOptions ParseWebOptions(int argc, char** argv)
{
    cxxopts::Options Parser = MakeParser();
    TWebOptions Options;
    try {
        const auto Parsed = ParseCommandLine(Parser, argc, argv, Options.Help, Options.Version);
        if (!Parsed) {
            // With no result the options go back early: Help and Version are as the call set them,
            // the other fields keep their defaults and must not be relied on.
            return Options;
        }
        const cxxopts::ParseResult& Result = *Parsed;
        if (!Result.unmatched().empty()) {
            throw EUsage("unexpected argument '" + Result.unmatched().front() + "'");
        }
        // Assigns the base part only; the web fields beside it stay untouched.
        static_cast<TDaemonOptions&>(Options) = ReadDaemonOptions(Result);
        Options.TimeoutMs = ReadTimeoutOption(Result);
        Options.Listen = ParseListen(Result["listen"].as<std::string>());
        Options.ListenPort =
            static_cast<uint16_t>(ParseNumber("listen-port", Result["listen-port"].as<std::string>(), 0, 65535));
        // A file named on the command line wins over systemd's credential. An empty name is an
        // error and does not fall back to running without a password.
        if (Result.count("password-file")) {
            Options.PasswordFile = Result["password-file"].as<std::string>();
            if (Options.PasswordFile.empty()) {
                throw EUsage("--password-file: no file named");
            }
        } else if (const std::string Credentials = Environment("CREDENTIALS_DIRECTORY"); !Credentials.empty()) {
            const std::string Path = Credentials + "/password";
            // F_OK asks only whether the file exists. One that exists but cannot be read is still
            // chosen, so ReadPasswordFile fails at startup instead of the service running without
            // its password.
            if (access(Path.c_str(), F_OK) == 0) {
                Options.PasswordFile = Path;
            }
        }
        if (Options.PasswordFile.empty() && !IsLoopbackAddress(Options.Listen)) {
            throw EUsage("--listen " + Options.Listen +
                         " is not a loopback address: give the password with --password-file, so that "
                         "nobody else on the network can press");
        }
        if (Result.count("server-name")) {
            for (const auto& Name : Result["server-name"].as<std::vector<std::string>>()) {
                Options.ServerNames.push_back(ParseServerName(Name));
            }
        }
        if (Result.count("tls-cert") != Result.count("tls-key")) {
            throw EUsage(Result.count("tls-cert") ? "--tls-cert needs --tls-key" : "--tls-key needs --tls-cert");
        }
        if (Result.count("tls-cert")) {
            Options.TlsCert = Result["tls-cert"].as<std::string>();
            Options.TlsKey = Result["tls-key"].as<std::string>();
        }
        // The default is worked out only when the option is absent, so a missing HOME does not
        // trouble someone who gave --state-dir.
        Options.StateDirectory =
            Result.count("state-dir") ? Result["state-dir"].as<std::string>() : DefaultStateDirectory();
        // Also catches a STATE_DIRECTORY that begins with a colon, whose first entry is empty.
        if (Options.StateDirectory.empty()) {
            throw EUsage("--state-dir: no directory named");
        }
        Options.MaxConnections = static_cast<unsigned>(
            ParseNumber("max-connections", Result["max-connections"].as<std::string>(), 1, 100000));
        // May be larger than MaxConnections here; main lowers it to the total.
        Options.MaxConnectionsPerAddress = static_cast<unsigned>(ParseNumber(
            "max-connections-per-address", Result["max-connections-per-address"].as<std::string>(), 1, 100000));
    } catch (const cxxopts::exceptions::exception& Error) {
        throw EUsage(Error.what());
    }
    return Options;
}

std::string ReadPasswordFile(const std::string& Path)
{
    std::ifstream File(Path);
    std::string Password;
    // A file without any content fails in getline; one that starts with a line break gives an
    // empty line and is refused further down.
    if (!File || !std::getline(File, Password)) {
        throw EUsage("--password-file: cannot read a line from '" + Path + "'");
    }
    // getline removes only the "\n", so a file with CRLF line ends would otherwise leave a "\r" in
    // the password. Spaces are kept as part of it.
    if (!Password.empty() && Password.back() == '\r') {
        Password.pop_back();
    }
    if (Password.empty()) {
        throw EUsage("--password-file: the first line of '" + Path + "' is empty");
    }
    return Password;
}

std::string ReadOptionFile(const std::string& Option, const std::string& Path)
{
    std::ifstream File(Path, std::ios::binary);
    if (!File) {
        throw EUsage("--" + Option + ": cannot read '" + Path + "': " + std::strerror(errno));
    }
    std::ostringstream Text;
    Text << File.rdbuf();
    if (!File && !File.eof()) {
        throw EUsage("--" + Option + ": cannot read '" + Path + "'");
    }
    const std::string Content = Text.str();
    // Copying an empty file inserts nothing and leaves Content empty, so that case is refused here
    // as well.
    if (Content.empty() || Content.size() > OPTION_FILE_MAX) {
        throw EUsage("--" + Option + ": '" + Path + "' is empty or larger than 1 MiB");
    }
    return Content;
}
