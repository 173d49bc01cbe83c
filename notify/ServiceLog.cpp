/*
 * Formats log lines and writes them straight to standard error, without a stdio buffer. The Log
 * functions differ in the priority they hand to Write, which puts either that priority or the
 * program's name in front. Printable is separate: callers apply it to outside text before logging,
 * since Write does not escape line ends.
 */
#include "notify/ServiceLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Holds the pointer and not a copy, so the name given to SetLogProgram must live as long as
// logging goes on; a string literal does.
std::atomic<const char*> Program{"plonder"};

// Whether standard error is the stream systemd connected to its journal: JOURNAL_STREAM holds
// "device:inode" of that stream, and a standard error redirected elsewhere has another.
bool StderrIsJournal()
{
    const char* Stream = std::getenv("JOURNAL_STREAM");
    if (Stream == nullptr) {
        return false;
    }
    unsigned long long Device = 0;
    unsigned long long Inode = 0;
    if (std::sscanf(Stream, "%llu:%llu", &Device, &Inode) != 2) {
        return false;
    }
    struct stat Status {};
    if (fstat(STDERR_FILENO, &Status) != 0) {
        return false;
    }
    return static_cast<unsigned long long>(Status.st_dev) == Device &&
           static_cast<unsigned long long>(Status.st_ino) == Inode;
}

void Write(int Priority, const std::string& Text)
{
    // Checked once, at the first line logged; a standard error redirected after that keeps the old
    // form.
    static const bool Journal = StderrIsJournal();
    const std::string Line =
        (Journal ? "<" + std::to_string(Priority) + ">" : std::string(Program.load()) + ": ") + Text + "\n";
    size_t Done = 0;
    while (Done < Line.size()) {
        const ssize_t Written = write(STDERR_FILENO, Line.data() + Done, Line.size() - Done);
        if (Written < 0 && errno == EINTR) {
            continue;
        }
        // An error other than EINTR drops the rest of the line, as there is nowhere left to report
        // it. After a partial write the loop goes on from Done.
        if (Written <= 0) {
            return;
        }
        Done += static_cast<size_t>(Written);
    }
}

} // namespace

void SetLogProgram(const char* Name)
{
    Program.store(Name);
}

void LogError(const std::string& Text)
{
    Write(3, Text);
}

void LogWarning(const std::string& Text)
{
    Write(4, Text);
}

void LogNotice(const std::string& Text)
{
    Write(5, Text);
}

void LogInfo(const std::string& Text)
{
    Write(6, Text);
}

std::string Printable(const std::string& Text, size_t Max)
{
    std::string Out;
    // Max counts bytes of Text, not of the result: an escaped byte takes four characters, so 64
    // bytes can become 256 before the length note.
    const size_t Shown = Text.size() <= Max ? Text.size() : Max;
    for (size_t i = 0; i < Shown; ++i) {
        const auto C = static_cast<unsigned char>(Text[i]);
        // The backslash is escaped as well, so a real line end (\x0A) cannot be confused with
        // those four characters typed in the text, which come out as \x5Cx0A.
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
