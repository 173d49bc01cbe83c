#pragma once

#include <cstddef>
#include <string>

// The services' log: one line to standard error per call, written in one write so that the lines
// of their threads never mix. In a terminal each line starts with the program's name
// ("plonder-web: "); when standard error is systemd's journal (JOURNAL_STREAM names its device
// and inode) each line starts with its priority instead ("<3>", "<4>", "<5>", "<6>"), which the
// journal takes as the line's level and strips. Any thread.

// The name the lines start with in a terminal; called in main before any thread starts (until
// then the lines start with "plonder: ").
void SetLogProgram(const char* Name);

void LogError(const std::string& Text);
void LogWarning(const std::string& Text);
// The end of an outage and the like: shown with the errors and warnings by journalctl -p notice.
void LogNotice(const std::string& Text);
void LogInfo(const std::string& Text);

// Text from outside (a payload, a topic level, a path, a header) fit for one log line: at most Max
// bytes of it, anything but printable ASCII as \xNN, and the length said when it was cut.
std::string Printable(const std::string& Text, size_t Max = 64);
