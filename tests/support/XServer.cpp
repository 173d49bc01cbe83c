/*
 * Starts Xvfb, learns the display it chose from its first output line, and builds the options that
 * point other programs at that display.
 */
#include "tests/support/XServer.h"

#include <chrono>
#include <stdexcept>

// Xvfb writes its display number to standard output once it accepts clients.
TXServer::TXServer()
    : Process({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
              TChildOptions().Errors(TErrors::Discard).SearchPath())
{
    const auto Number = Process.ReadLine(std::chrono::seconds(30));
    // An empty line would give the display name ":", so it fails just as no line does.
    if (!Number || Number->empty()) {
        throw std::runtime_error("Xvfb did not report its display");
    }
    DisplayName = ":" + *Number;
}

TChildOptions OnDisplay(const std::string& Display, const std::string& Locale)
{
    return TChildOptions()
        .Set("DISPLAY=" + Display)
        .Set("LC_ALL=" + Locale)
        .Unset("LANG")
        .Unset("LANGUAGE")
        .Unset("LC_*");
}
