#pragma once

#include <cstddef>
#include <string>

// One line to standard error per call, written in one write so that the lines of the HTTP loop,
// the press thread, the record watch and the timers never mix. In a terminal each line starts
// with "plonder-web: "; when standard error is systemd's journal (JOURNAL_STREAM names its device
// and inode) each line starts with its priority instead ("<3>", "<4>", "<5>", "<6>"), which the
// journal takes as the line's level and strips. Any thread.
void LogError(const std::string& Text);
void LogWarning(const std::string& Text);
void LogNotice(const std::string& Text);
void LogInfo(const std::string& Text);

// Text from a client (a path, a header) fit for one log line: at most Max bytes of it, anything
// but printable ASCII as \xNN, and the length said when it was cut.
std::string Printable(const std::string& Text, size_t Max = 64);
