#include <iostream>
#include <string>

#include <cxxopts.hpp>

#include "PlonderVersion.h"

#include <deviceaccess/connection/Base58.h>

#include "sim/Daemon.h"
#include "sim/Number.h"

using deviceaccess::detail::BASE58_ALPHABET;
using deviceaccess::detail::Base58Decode;

namespace {

// Base58 "2" to "7xwQ9g": 1 to 4294967295. Leading "1"s are zero digits; past them, six digits
// at most, so the value is checked before it could wrap in 64 bits.
uint32_t ParseUID(const std::string& Text)
{
    const size_t First = Text.find_first_not_of('1');
    const bool Digits = !Text.empty() && Text.find_first_not_of(BASE58_ALPHABET) == std::string::npos;
    // Zero stands for every kind of bad text, as no accepted UID is zero. "112" has First = 2,
    // leaving one digit that counts; "11" has no First and gives 0. Six digits reach at most 58^6
    // - 1 = 38068692543, which fits 64 bits but not 32, so the upper limit is still tested below.
    const uint64_t Value = Digits && First != std::string::npos && Text.size() - First <= 6 ? Base58Decode(Text) : 0;
    if (Value == 0 || Value > 0xFFFFFFFFu) {
        throw cxxopts::exceptions::exception("--uid: '" + Text +
                                             "' is not a Base58 UID from 2 to 7xwQ9g (1 to 4294967295)");
    }
    return static_cast<uint32_t>(Value);
}

// Only after the daemon has bound the address, so it is a valid one.
bool IsLoopback(const std::string& Host)
{
    return asio::ip::make_address(Host).is_loopback();
}

// Options are read as text so that no value is cut to 16 bits before its range is checked.
uint16_t Port(const cxxopts::ParseResult& Result, const std::string& Name)
{
    try {
        // A bare cast would turn 70000 into 4464, so the limits go to ParseNumber first. Its
        // ENumber is rethrown with the option's name, as the type that main's usage handler
        // catches.
        return static_cast<uint16_t>(ParseNumber(Result[Name].as<std::string>(), 0, 65535));
    } catch (const ENumber& Error) {
        throw cxxopts::exceptions::exception("--" + Name + ": " + Error.what());
    }
}

} // namespace

int main(int argc, char** argv)
{
    cxxopts::Options Parser("vexasim",
                            "A simulated device daemon with a Vexa 16-line I/O board and the socket-switching\n"
                            "hardware on its lines a0..a3 (sockets A..D) and b0/b1 (Off/On). Clients speak the\n"
                            "daemon's binary packet protocol over TCP. The first line on stdout is\n"
                            "  listening HOST:PORT control CONTROLPORT\n"
                            "printed once both sockets listen. Then, unless --quiet, every decoded key press\n"
                            "with its hold time and the four sockets' states. SIGINT, SIGTERM or SIGHUP stop\n"
                            "it.\n"
                            "Control commands are described in docs/simulator.md and in vexasim(1).\n");
    Parser.add_options()("host", "address to listen on; keep it loopback so no one else can switch sockets",
                         cxxopts::value<std::string>()->default_value("127.0.0.1"))(
        "port", "TCP port for clients; 0 picks a free port (printed on the first line)",
        cxxopts::value<std::string>()->default_value("4223"),
        "N")("control-host",
             "address of the control channel; anyone who reaches it can inject bytes, drop every "
             "client and watch everything, so it stays on loopback unless you really mean it",
             cxxopts::value<std::string>()->default_value("127.0.0.1"))(
        "control-port", "TCP port of the line-command control channel; 0 picks a free port",
        cxxopts::value<std::string>()->default_value("4224"),
        "N")("uid", "the board's UID in Base58", cxxopts::value<std::string>()->default_value("b6E"))(
        "quiet", "print only the first line: no key presses, no socket states")(
        "log", "append every packet both ways and every event to FILE as JSON lines", cxxopts::value<std::string>(),
        "FILE")("version", "print the version and exit")("h,help", "show this help");

    TDaemonOptions Options;
    try {
        const auto Result = Parser.parse(argc, argv);
        if (Result.count("help")) {
            std::cout << Parser.help() << std::endl;
            return 0;
        }
        if (Result.count("version")) {
            std::cout << "vexasim " PLONDER_VERSION << std::endl;
            return 0;
        }
        if (!Result.unmatched().empty()) {
            throw cxxopts::exceptions::exception("unexpected argument '" + Result.unmatched().front() + "'");
        }
        Options.Host = Result["host"].as<std::string>();
        Options.Port = Port(Result, "port");
        Options.ControlHost = Result["control-host"].as<std::string>();
        Options.ControlPort = Port(Result, "control-port");
        Options.UID = ParseUID(Result["uid"].as<std::string>());
        Options.Quiet = Result.count("quiet") > 0;
        if (Result.count("log")) {
            Options.LogPath = Result["log"].as<std::string>();
        }
    } catch (const cxxopts::exceptions::exception& Error) {
        std::cerr << "vexasim: " << Error.what() << "\n(see vexasim --help)" << std::endl;
        return 2;
    }

    try {
        TDaemon Daemon(Options);
        if (!IsLoopback(Options.Host)) {
            std::cerr << "vexasim: warning: the daemon port listens on " << Options.Host << ':' << Daemon.GetPort()
                      << ", not on loopback: anyone who can reach it can switch the sockets" << std::endl;
        }
        if (!IsLoopback(Options.ControlHost)) {
            std::cerr << "vexasim: warning: the control channel listens on " << Options.ControlHost << ':'
                      << Daemon.GetControlPort()
                      << ", not on loopback: anyone who can reach it can inject bytes, drop every client and "
                         "watch everything"
                      << std::endl;
        }
        std::cout << "listening " << Options.Host << ':' << Daemon.GetPort() << " control " << Daemon.GetControlPort()
                  << std::endl;
        Daemon.Run();
    } catch (const std::exception& Error) {
        std::cerr << "vexasim: " << Error.what() << std::endl;
        return 1;
    }
    return 0;
}
