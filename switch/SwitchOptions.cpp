#include "switch/SwitchOptions.h"

#include <algorithm>
#include <cctype>

#include <cxxopts.hpp>

#include "PlonderVersion.h"
#include "options/ArgumentChecks.h"
#include "options/DaemonOptions.h"

namespace {


std::string Lower(std::string Text)
{
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF, which a plain char above 127 can become.
    std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char C) { return std::tolower(C); });
    return Text;
}

// Ignores case in both words, so "C" and "ON" give {'c', 1}. Errors quote the words as typed, not
// the lowered copies.
TSwitchCommand ParseCommand(const std::string& Socket, const std::string& State)
{
    const std::string Device = Lower(Socket);
    // "ab" fails on its length and "e" on the range.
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
                            "With --status it presses nothing and prints what the presses of every program on\n"
                            "this machine left, one line per socket (--json: one JSON object).\n\n"
                            "Exit status: 0 every press confirmed (--status: the record was read); 2 usage\n"
                            "error; 3 the daemon cannot be reached or the connection was lost; 4 no such\n"
                            "board, or the board refused a request; 5 (--status) the record cannot be read.");
    Parser.custom_help("[--host H] [--port P] [--uid U] [--timeout MS] SOCKET STATE [SOCKET STATE ...] | --status [--json]");
    AddDaemonOptions(Parser, true);
    Parser.add_options()("status", "print the sockets as the presses of this machine's programs left them")(
        "json", "with --status: as JSON")("version", "print the version and exit")("h,help", "show this help");
    return Parser;
}

} // namespace

std::string SwitchUsage()
{
    return "Usage: plonder-switch [--host H] [--port P] [--uid U] [--timeout MS] SOCKET STATE [SOCKET STATE ...]\n"
           "       plonder-switch [--host H] [--port P] [--uid U] [--timeout MS] --status [--json]\n"
           "Try 'plonder-switch --help' for more.";
}

std::string SwitchHelp()
{
    return MakeParser().help();
}

std::string SwitchVersion()
{
    return "plonder-switch " PLONDER_VERSION;
}

TSwitchOptions ParseSwitchOptions(int argc, char** argv)
{
    cxxopts::Options Parser = MakeParser();
    TSwitchOptions Options;
    try {
        const auto Parsed = ParseCommandLine(Parser, argc, argv, Options.Help, Options.Version);
        if (!Parsed) {
            return Options;
        }
        const cxxopts::ParseResult& Result = *Parsed;
        static_cast<TDaemonOptions&>(Options) = ReadDaemonOptions(Result);
        Options.TimeoutMs = ReadTimeoutOption(Result);
        const std::vector<std::string>& Pairs = Result.unmatched();
        Options.Status = Result.count("status") != 0;
        Options.Json = Result.count("json") != 0;
        if (Options.Json && !Options.Status) {
            throw EUsage("--json goes with --status");
        }
        if (Options.Status) {
            if (!Pairs.empty()) {
                throw EUsage("--status presses nothing: give it no SOCKET STATE pair");
            }
            return Options;
        }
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
