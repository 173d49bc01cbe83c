/*
 * Writes log lines to standard error and makes text from outside fit to appear in them.
 */
#include "mqtt/Log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {
constexpr size_t PRINTABLE_MAX = 64;
}

void LogLine(const std::string& Text)
{
    const std::string Line = "plonder-mqtt: " + Text + "\n";
    size_t Done = 0;
    while (Done < Line.size()) {
        // write may take only part of the line, so the loop goes on from Done; an error other than
        // EINTR drops the rest silently.
        const ssize_t Written = write(STDERR_FILENO, Line.data() + Done, Line.size() - Done);
        if (Written < 0 && errno == EINTR) {
            continue;
        }
        if (Written <= 0) {
            return;
        }
        Done += static_cast<size_t>(Written);
    }
}

std::string Printable(const std::string& Text)
{
    std::string Out;
    const size_t Shown = Text.size() <= PRINTABLE_MAX ? Text.size() : PRINTABLE_MAX;
    for (size_t i = 0; i < Shown; ++i) {
        const auto C = static_cast<unsigned char>(Text[i]);
        // The backslash is escaped too, so a real line break, shown as \x0A, differs from those
        // four characters typed out.
        if (C >= 0x20 && C < 0x7F && C != '\\') {
            Out += static_cast<char>(C);
        } else {
            char Escaped[5];
            std::snprintf(Escaped, sizeof Escaped, "\\x%02X", C);
            Out += Escaped;
        }
    }
    if (Shown < Text.size()) {
        Out += "... (" + std::to_string(Text.size()) + " bytes)";
    }
    return Out;
}
