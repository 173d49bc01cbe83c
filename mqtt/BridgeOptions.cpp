/*
 * Turns the command line of plonder-mqtt into a TBridgeOptions, or raises EUsage with a text for
 * the user. ParseBridgeOptions lets the parser from MakeParser split the arguments, then passes
 * values through small checkers that return them unchanged or throw. The order matters: the
 * daemon's options and the CA file are read first because later defaults derive from them. The
 * password stays out of the structure, which keeps only its path; ReadPasswordFile reads it in a
 * separate call.
 */
#include "mqtt/BridgeOptions.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <cxxopts.hpp>
#include <mosquitto.h>

#include "PlonderVersion.h"
#include "options/ArgumentChecks.h"
#include "options/DaemonOptions.h"

namespace {

constexpr uint16_t MQTT_PORT = 1883;
constexpr uint16_t MQTT_TLS_PORT = 8883;

// The range given to ParseNumber leaves out 0 and ends at 65535, so the cast to 16 bits loses
// nothing.
uint16_t ParsePort(const std::string& Option, const std::string& Text)
{
    return static_cast<uint16_t>(ParseNumber(Option, Text, 1, 65535));
}

// Walks the text one sequence at a time: the lead byte gives the length, and the bytes after it
// must have the form 10xxxxxx. C3 A9 passes as one sequence of 2; A9 alone matches no lead
// pattern, gets Length 0 and fails. Empty text passes, so callers test for that themselves.
bool IsUtf8(const std::string& Text)
{
    size_t i = 0;
    while (i < Text.size()) {
        const auto C = static_cast<unsigned char>(Text[i]);
        const size_t Length = C < 0x80 ? 1 : (C >> 5) == 0x06 ? 2 : (C >> 4) == 0x0E ? 3 : (C >> 3) == 0x1E ? 4 : 0;
        if (Length == 0 || i + Length > Text.size()) {
            return false;
        }
        for (size_t k = 1; k < Length; ++k) {
            if ((static_cast<unsigned char>(Text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += Length;
    }
    return true;
}

// What MQTT takes for a topic or a user name, as libmosquitto checks it when the bridge hands it
// over: well-formed UTF-8 without U+0000, control characters (U+0001..U+001F, U+007F..U+009F),
// surrogates or non-characters (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF). Checked here so that such a
// value is a usage error, not a failure of the running bridge. IsUtf8 first, so that libmosquitto
// never reads past a sequence cut short at the end.
bool IsMqttText(const std::string& Text)
{
    return IsUtf8(Text) && mosquitto_validate_utf8(Text.data(), static_cast<int>(Text.size())) == MOSQ_ERR_SUCCESS;
}

// Part of the errors of both ParsePrefix and ParseText; keep it in step with what IsMqttText
// accepts.
const char* const MQTT_TEXT = "UTF-8 text without control characters, surrogates or non-characters";

// Topic levels joined by '/', without wildcards or empty levels: the bridge builds its topics on
// it and subscribes below it.
std::string ParsePrefix(const std::string& Option, const std::string& Prefix)
{
    // Comes before the other checks because their error quotes the prefix; this one leaves the
    // malformed bytes out of the message.
    if (!IsMqttText(Prefix)) {
        throw EUsage("--" + Option + " must be " + MQTT_TEXT + ", as MQTT wants for topics");
    }
    // Emptiness is tested first, since front() and back() are undefined on an empty string. The
    // limit of 200 counts bytes. 'home/plonder' passes; '/home', 'home/' and 'home//plonder' each
    // have an empty level and fail.
    const bool Valid = !Prefix.empty() && Prefix.size() <= 200 && Prefix.find_first_of("+#") == std::string::npos &&
                       Prefix.find("//") == std::string::npos && Prefix.front() != '/' && Prefix.back() != '/';
    if (!Valid) {
        throw EUsage("--" + Option +
                     " must be one or more topic levels joined by '/', without '+', '#' or empty levels, not '" +
                     Prefix + "'");
    }
    return Prefix;
}

// Max counts bytes, not characters: a two-byte character uses up 2. The error gives the limit
// without repeating the text.
std::string ParseText(const std::string& Option, const std::string& Text, size_t Max)
{
    if (Text.empty() || Text.size() > Max || !IsMqttText(Text)) {
        throw EUsage("--" + Option + " must be 1 to " + std::to_string(Max) + " bytes of " + MQTT_TEXT);
    }
    return Text;
}

std::string ParseReadableFile(const std::string& Option, const std::string& Path)
{
    // An empty path gets its own wording: access() is not called for it, so errno would tell of
    // something else.
    if (Path.empty() || access(Path.c_str(), R_OK) != 0) {
        throw EUsage("--" + Option + ": cannot read '" + Path + "': " +
                     (Path.empty() ? std::string("no file named") : std::strerror(errno)));
    }
    return Path;
}

// BridgeHelp and ParseBridgeOptions both build their parser here, so the help lists the options
// that are accepted. An option without a default must be asked for with count() before as(), which
// throws when it is absent. The port has none because its default depends on --mqtt-cafile.
cxxopts::Options MakeParser()
{
    cxxopts::Options Parser("plonder-mqtt",
                            "Makes the mains sockets A to D behind a Vexa board switches of an MQTT broker, with\n"
                            "Home Assistant's MQTT discovery: a message ON or OFF on P/U/socket/A/set makes one\n"
                            "300 ms key press, every request confirmed by the board; P/U/socket/A/state then says\n"
                            "ON or OFF (the last confirmed press: the sockets give no feedback), and\n"
                            "P/U/availability says whether the board can be reached. P is the topic prefix and\n"
                            "U the board's UID. Runs until SIGINT, SIGTERM or SIGHUP (exit status 0); status 2\n"
                            "for a bad command line.");
    Parser.custom_help("[OPTION...]");
    AddDaemonOptions(Parser, false);
    Parser.add_options()(
        "mqtt-host", "host name or IP address of the MQTT broker",
        cxxopts::value<std::string>()->default_value("localhost"), "H")(
        "mqtt-port", "TCP port of the broker (default 1883, with --mqtt-cafile 8883)", cxxopts::value<std::string>(),
        "P")("mqtt-user", "user name at the broker", cxxopts::value<std::string>(), "NAME")(
        "mqtt-password-file", "file whose first line is the password at the broker (needs --mqtt-user)",
        cxxopts::value<std::string>(), "FILE")(
        "mqtt-cafile", "connect with TLS, trusting the certificate authorities in FILE (PEM)",
        cxxopts::value<std::string>(), "FILE")("topic-prefix", "first level(s) of every topic",
                                               cxxopts::value<std::string>()->default_value("plonder"), "P")(
        "discovery-prefix", "Home Assistant's discovery prefix",
        cxxopts::value<std::string>()->default_value("homeassistant"), "D")(
        "name", "the device's name in Home Assistant (default 'Plonder U')", cxxopts::value<std::string>(),
        "NAME")("forget",
                "clear everything the broker keeps retained for the board (its discovery configs, states and "
                "availability) and exit; stop the bridge that serves it first")(
        "version", "print the version and exit")("h,help", "show this help");
    return Parser;
}

} // namespace

// Written by hand, apart from MakeParser: an option added there must be added here too.
std::string BridgeUsage()
{
    return "Usage: plonder-mqtt [--host H] [--port P] [--uid U] [--mqtt-host H] [--mqtt-port P] [--mqtt-user NAME]\n"
           "                    [--mqtt-password-file FILE] [--mqtt-cafile FILE] [--topic-prefix P]\n"
           "                    [--discovery-prefix D] [--name NAME] [--forget]\n"
           "Try 'plonder-mqtt --help' for more.";
}

std::string BridgeHelp()
{
    return MakeParser().help();
}

std::string BridgeVersion()
{
    return "plonder-mqtt " PLONDER_VERSION;
}

TBridgeOptions ParseBridgeOptions(int argc, char** argv)
{
    cxxopts::Options Parser = MakeParser();
    TBridgeOptions Options;
    try {
        const auto Parsed = ParseCommandLine(Parser, argc, argv, Options.Help, Options.Version);
        if (!Parsed) {
            return Options;
        }
        const cxxopts::ParseResult& Result = *Parsed;
        if (!Result.unmatched().empty()) {
            throw EUsage("unexpected argument '" + Result.unmatched().front() + "'");
        }
        // Assigns through the base class, so only the inherited part is replaced and the bridge's
        // own fields stay. UID comes with it, which the default name below needs.
        static_cast<TDaemonOptions&>(Options) = ReadDaemonOptions(Result);
        Options.MqttHost =
            ParseHost("mqtt-host", Result["mqtt-host"].as<std::string>(), THostForms::NameOrIPAddress);
        if (Result.count("mqtt-cafile")) {
            Options.MqttCaFile = ParseReadableFile("mqtt-cafile", Result["mqtt-cafile"].as<std::string>());
        }
        // A given port wins, with or without TLS. Otherwise the CA file decides, so it must have
        // been read by now: without one the port is 1883, with one 8883.
        Options.MqttPort = Result.count("mqtt-port") ? ParsePort("mqtt-port", Result["mqtt-port"].as<std::string>())
                           : Options.MqttCaFile.empty() ? MQTT_PORT
                                                        : MQTT_TLS_PORT;
        if (Result.count("mqtt-user")) {
            Options.MqttUser = ParseText("mqtt-user", Result["mqtt-user"].as<std::string>(), 1024);
        }
        if (Result.count("mqtt-password-file")) {
            // ParseText refuses an empty user, so an empty MqttUser here means that --mqtt-user
            // was not given.
            if (Options.MqttUser.empty()) {
                throw EUsage("--mqtt-password-file needs --mqtt-user: the broker takes a password only with a user");
            }
            Options.MqttPasswordFile =
                ParseReadableFile("mqtt-password-file", Result["mqtt-password-file"].as<std::string>());
        }
        Options.TopicPrefix = ParsePrefix("topic-prefix", Result["topic-prefix"].as<std::string>());
        Options.DiscoveryPrefix = ParsePrefix("discovery-prefix", Result["discovery-prefix"].as<std::string>());
        Options.Forget = Result.count("forget") > 0;
        Options.Name = Result.count("name") ? ParseText("name", Result["name"].as<std::string>(), 200)
                                            : "Plonder " + Options.UID;
    } catch (const cxxopts::exceptions::exception& Error) {
        // Covers the as() calls above as well as the parsing, so the caller gets cxxopts'
        // complaints as EUsage too.
        throw EUsage(Error.what());
    }
    return Options;
}

std::string ReadPasswordFile(const std::string& Path)
{
    std::ifstream File(Path);
    std::string Password;
    // getline() drops the line feed and accepts a last line without one; a file of no bytes fails
    // here.
    if (!File || !std::getline(File, Password)) {
        throw EUsage("--mqtt-password-file: cannot read a line from '" + Path + "'");
    }
    // A file with CRLF line ends leaves the carriage return behind. Just one is taken off, and
    // spaces stay part of the password.
    if (!Password.empty() && Password.back() == '\r') {
        Password.pop_back();
    }
    // Tested after the carriage return is gone, so a bare CRLF counts as empty. TMqttClient would
    // hand libmosquitto no password at all for an empty one.
    if (Password.empty()) {
        throw EUsage("--mqtt-password-file: the first line of '" + Path + "' is empty");
    }
    return Password;
}
