#pragma once

#include <string>

// Writes "plonder-mqtt: " Text and a line end to stderr in one write, so that lines from the
// worker, the broker's network thread and the connection's callback thread never mix. systemd's
// journal keeps them.
void LogLine(const std::string& Text);

// Text from outside (a payload, a topic level) fit for one log line: at most 64 bytes of it,
// anything but printable ASCII as \xNN, and the length said when it was cut.
std::string Printable(const std::string& Text);
