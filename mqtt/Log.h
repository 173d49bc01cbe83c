#pragma once

#include <string>

// One line to standard error per call, written in one write so that lines from the worker, the
// broker's network thread and the connection's callback thread never mix. In a terminal each line
// starts with "plonder-mqtt: "; when standard error is systemd's journal (JOURNAL_STREAM names its
// device and inode) each line starts with its priority instead ("<3>", "<4>", "<6>"), which the
// journal takes as the line's level and strips.
void LogError(const std::string& Text);
void LogWarning(const std::string& Text);
// The end of an outage: shown with the errors and warnings by journalctl -p notice.
void LogNotice(const std::string& Text);
void LogInfo(const std::string& Text);
// The same as LogInfo.
void LogLine(const std::string& Text);

// Text from outside (a payload, a topic level) fit for one log line: at most 64 bytes of it,
// anything but printable ASCII as \xNN, and the length said when it was cut.
std::string Printable(const std::string& Text);
