#pragma once

// The device daemon's options, as every program that talks to the board takes them: --host, --port
// and --uid, and --timeout for those that bound their waits by it.

#include <cstdint>
#include <optional>
#include <string>

#include <cxxopts.hpp>

#include "options/UsageError.h"

// The device daemon and the board.
struct TDaemonOptions {
    std::string Host;
    uint16_t Port = 0;
    std::string UID;
};

// Adds --host, --port and --uid, with the build's defaults, and --timeout when WithTimeout; first,
// so that the help lists them first.
void AddDaemonOptions(cxxopts::Options& Parser, bool WithTimeout);

// Their values, each checked; EUsage names the option of a bad one.
TDaemonOptions ReadDaemonOptions(const cxxopts::ParseResult& Result);
// --timeout's: how long to wait for the connection and for each answer, in ms.
uint32_t ReadTimeoutOption(const cxxopts::ParseResult& Result);

// Parses the command line. With --help or --version, sets Help or Version and returns nothing, the
// rest left unread. cxxopts' own errors become EUsage.
std::optional<cxxopts::ParseResult> ParseCommandLine(cxxopts::Options& Parser, int argc, char** argv, bool& Help,
                                                     bool& Version);
