#include "options/DaemonOptions.h"

#include "options/ArgumentChecks.h"

namespace {

constexpr uint32_t DEFAULT_TIMEOUT_MS = 2500;

} // namespace

void AddDaemonOptions(cxxopts::Options& Parser, bool WithTimeout)
{
    Parser.add_options()("host", "host name or IPv4 address of the device daemon",
                         cxxopts::value<std::string>()->default_value(PLONDER_HOST), "H")(
        "port", "TCP port of the device daemon",
        cxxopts::value<std::string>()->default_value(std::to_string(PLONDER_PORT)), "P")(
        "uid", "the board's UID in Base58", cxxopts::value<std::string>()->default_value(PLONDER_UID), "U");
    if (WithTimeout) {
        Parser.add_options()("timeout", "how long to wait for the connection and for each answer of the board, in ms",
                             cxxopts::value<std::string>()->default_value(std::to_string(DEFAULT_TIMEOUT_MS)),
                             "MS");
    }
}

TDaemonOptions ReadDaemonOptions(const cxxopts::ParseResult& Result)
{
    TDaemonOptions Options;
    Options.Host = ParseHost("host", Result["host"].as<std::string>());
    Options.Port = static_cast<uint16_t>(ParseNumber("port", Result["port"].as<std::string>(), 1, 65535));
    Options.UID = ParseUID("uid", Result["uid"].as<std::string>());
    return Options;
}

uint32_t ReadTimeoutOption(const cxxopts::ParseResult& Result)
{
    return static_cast<uint32_t>(ParseNumber("timeout", Result["timeout"].as<std::string>(), 1, 2147483647));
}

std::optional<cxxopts::ParseResult> ParseCommandLine(cxxopts::Options& Parser, int argc, char** argv, bool& Help,
                                                     bool& Version)
{
    try {
        cxxopts::ParseResult Result = Parser.parse(argc, argv);
        Help = Result.count("help") != 0;
        Version = !Help && Result.count("version") != 0;
        if (Help || Version) {
            return std::nullopt;
        }
        return Result;
    } catch (const cxxopts::exceptions::exception& Error) {
        throw EUsage(Error.what());
    }
}
