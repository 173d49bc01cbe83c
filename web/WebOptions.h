#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options/DaemonOptions.h"

struct TWebOptions : TDaemonOptions {
    uint32_t TimeoutMs = 0;
    // Where the service listens: an IPv4 or IPv6 literal, and the port (0: any free one).
    std::string Listen;
    uint16_t ListenPort = 0;
    // The password's file (--password-file or systemd's credential); empty: none, loopback only.
    std::string PasswordFile;
    // Further names the Host header may carry.
    std::vector<std::string> ServerNames;
    // HTTPS: both or neither.
    std::string TlsCert;
    std::string TlsKey;
    std::string StateDirectory;
    // The connection limits, whole and per client address.
    unsigned MaxConnections = 0;
    unsigned MaxConnectionsPerAddress = 0;
    bool Help = false;
    bool Version = false;
};

// Raises EUsage for anything that is not a valid command line, naming the option; with --help or
// --version the rest may be left unchecked. Reads the environment for systemd's credential and
// state directories; opens no file.
TWebOptions ParseWebOptions(int argc, char** argv);

// Whether Address (an IP literal, as --listen takes it) is a loopback address.
bool IsLoopbackAddress(const std::string& Address);

// The first line of the password file, without its line end. Raises EUsage naming
// --password-file (never quoting the file's content) when it cannot be read or the line is empty.
std::string ReadPasswordFile(const std::string& Path);
// A whole file (a TLS certificate or key) of at most 1 MiB; EUsage naming Option when it cannot
// be read.
std::string ReadOptionFile(const std::string& Option, const std::string& Path);

std::string WebUsage();
std::string WebHelp();
// "plonder-web 2.0.0"
std::string WebVersion();
