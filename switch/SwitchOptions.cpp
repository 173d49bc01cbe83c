#include "switch/SwitchOptions.h"

#include <algorithm>
#include <cctype>

#include <cxxopts.hpp>

#include "connection/Base58.h"
#include "devices/Device.h"

namespace {

constexpr uint32_t DEFAULT_TIMEOUT_MS = 2500;

std::string Lower(std::string Text)
{
    std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char C) { return std::tolower(C); });
    return Text;
}

// A decimal number from Min to Max, without sign, spaces or leading zeros.
uint64_t ParseNumber(const std::string& Option, const std::string& Text, uint64_t Min, uint64_t Max)
{
    const bool Digits = !Text.empty() && Text.size() <= 10 &&
                        Text.find_first_not_of("0123456789") == std::string::npos &&
                        (Text[0] != '0' || Text.size() == 1);
    const uint64_t Value = Digits ? std::stoull(Text) : 0;
    if (!Digits || Value < Min || Value > Max) {
        throw EUsage("--" + Option + " must be a number from " + std::to_string(Min) + " to " + std::to_string(Max) +
                     ", not '" + Text + "'");
    }
    return Value;
}

bool IsIPv4Shaped(const std::string& Host)
{
    return Host.find_first_not_of("0123456789.") == std::string::npos;
}

bool IsIPv4(const std::string& Host)
{
    size_t Start = 0;
    for (int Part = 0; Part < 4; ++Part) {
        const size_t End = Part < 3 ? Host.find('.', Start) : Host.size();
        if (End == std::string::npos) {
            return false;
        }
        const std::string Octet = Host.substr(Start, End - Start);
        // Digits only: a number reader would take "4.5" for 4 and "." for an error of its own.
        if (Octet.empty() || Octet.size() > 3 || Octet.find_first_not_of("0123456789") != std::string::npos ||
            (Octet.size() > 1 && Octet[0] == '0') || std::stoi(Octet) > 255) {
            return false;
        }
        Start = End + 1;
    }
    return true;
}

// A host name of letters, digits and inner hyphens between dots, or a dotted IPv4 address.
std::string ParseHost(const std::string& Host)
{
    bool Valid = !Host.empty() && Host.size() <= 253;
    if (Valid && IsIPv4Shaped(Host)) {
        Valid = IsIPv4(Host);
    } else if (Valid) {
        size_t Start = 0;
        for (;;) {
            const size_t End = std::min(Host.find('.', Start), Host.size());
            const std::string Label = Host.substr(Start, End - Start);
            const bool LabelValid = !Label.empty() && Label.size() <= 63 && Label.front() != '-' &&
                                    Label.back() != '-' && std::all_of(Label.begin(), Label.end(), [](unsigned char C) {
                                        return (C < 0x80 && std::isalnum(C) != 0) || C == '-';
                                    });
            Valid = Valid && LabelValid;
            if (End == Host.size()) {
                break;
            }
            Start = End + 1;
        }
    }
    if (!Valid) {
        throw EUsage("--host must be a host name or an IPv4 address, not '" + Host + "'");
    }
    return Host;
}

// Base58 digits whose value fits 64 bits and folds to a UID other than 0.
std::string ParseUID(const std::string& UID)
{
    const bool Digits = !UID.empty() && UID.find_first_not_of(BASE58_ALPHABET) == std::string::npos;
    const size_t Significant = UID.find_first_not_of('1');
    // A value beyond 64 bits would wrap: it does not survive the way back.
    const bool Fits =
        Digits && (Significant == std::string::npos || Base58Encode(Base58Decode(UID)) == UID.substr(Significant));
    if (!Fits || TDevice::FoldUID(Base58Decode(UID)) == 0) {
        throw EUsage("--uid must be a board's UID in Base58 (such as b6E), not '" + UID + "'");
    }
    return UID;
}

TSwitchCommand ParseCommand(const std::string& Socket, const std::string& State)
{
    const std::string Device = Lower(Socket);
    if (Device.size() != 1 || Device[0] < 'a' || Device[0] > 'd') {
        throw EUsage("SOCKET must be A, B, C or D, not '" + Socket + "'");
    }
    const std::string Action = Lower(State);
    if (Action == "on" || Action == "1") {
        return {Device[0], 1};
    }
    if (Action == "off" || Action == "0") {
        return {Device[0], 0};
    }
    throw EUsage("STATE must be on, off, 1 or 0, not '" + State + "'");
}

cxxopts::Options MakeParser()
{
    cxxopts::Options Parser("plonder-switch",
                            "Switches mains sockets A to D through the Vexa board behind a device daemon, as\n"
                            "Plonder's buttons do: each SOCKET STATE pair is one 300 ms key press, made in the\n"
                            "order given. Every request is confirmed by the board.\n\n"
                            "SOCKET is A, B, C or D (either case); STATE is on or off (also 1 or 0).\n\n"
                            "Exit status: 0 every press confirmed; 2 usage error; 3 the daemon cannot be\n"
                            "reached or the connection was lost; 4 no such board, or the board refused a\n"
                            "request.");
    Parser.custom_help("[--host H] [--port P] [--uid U] [--timeout MS] SOCKET STATE [SOCKET STATE ...]");
    Parser.add_options()("host", "host name or IPv4 address of the device daemon",
                         cxxopts::value<std::string>()->default_value(PLONDER_HOST),
                         "H")("port", "TCP port of the device daemon",
                              cxxopts::value<std::string>()->default_value(std::to_string(PLONDER_PORT)), "P")(
        "uid", "the board's UID in Base58", cxxopts::value<std::string>()->default_value(PLONDER_UID),
        "U")("timeout", "how long to wait for the connection and for each answer of the board, in ms",
             cxxopts::value<std::string>()->default_value(std::to_string(DEFAULT_TIMEOUT_MS)),
             "MS")("h,help", "show this help");
    return Parser;
}

} // namespace

std::string SwitchUsage()
{
    return "Usage: plonder-switch [--host H] [--port P] [--uid U] [--timeout MS] SOCKET STATE [SOCKET STATE ...]\n"
           "Try 'plonder-switch --help' for more.";
}

std::string SwitchHelp()
{
    return MakeParser().help();
}

TSwitchOptions ParseSwitchOptions(int argc, char** argv)
{
    cxxopts::Options Parser = MakeParser();
    TSwitchOptions Options;
    try {
        const auto Result = Parser.parse(argc, argv);
        if (Result.count("help")) {
            Options.Help = true;
            return Options;
        }
        Options.Host = ParseHost(Result["host"].as<std::string>());
        Options.Port = static_cast<uint16_t>(ParseNumber("port", Result["port"].as<std::string>(), 1, 65535));
        Options.UID = ParseUID(Result["uid"].as<std::string>());
        Options.TimeoutMs =
            static_cast<uint32_t>(ParseNumber("timeout", Result["timeout"].as<std::string>(), 1, 2147483647));
        const std::vector<std::string>& Pairs = Result.unmatched();
        if (Pairs.empty()) {
            throw EUsage("nothing to switch: give at least one SOCKET STATE pair");
        }
        for (size_t i = 0; i < Pairs.size(); i += 2) {
            if (i + 1 == Pairs.size()) {
                throw EUsage("socket '" + Pairs[i] + "' has no STATE: give SOCKET STATE pairs");
            }
            Options.Commands.push_back(ParseCommand(Pairs[i], Pairs[i + 1]));
        }
    } catch (const cxxopts::exceptions::exception& Error) {
        throw EUsage(Error.what());
    }
    return Options;
}
