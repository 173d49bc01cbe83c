/*
 * Starts a vexasim, learns its two ports from the first line it prints, and exchanges text lines
 * with its control port. The constructor returns only once both ports are known, so clients can
 * connect straight after it. Send and read failures on the control channel come back as text in
 * parentheses, not as exceptions.
 */
#include "tests/support/SimProcess.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

using deviceaccess::TByteArray;

namespace simtest {

TChildProcess TSimProcess::Start(std::vector<std::string> Extra, const std::string& ErrorsPath)
{
    std::vector<std::string> Args = {VEXASIM_PATH, "--port", "0", "--control-port", "0"};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    // Memory figures are about what the daemon keeps, not what AddressSanitizer holds back in its
    // quarantine of freed blocks, so a sanitizer build gets a small quarantine.
    const char* Asan = std::getenv("ASAN_OPTIONS");
    // Inherited options stay in front, joined by a colon: "a=1" becomes
    // "a=1:quarantine_size_mb=16".
    const auto Options = TChildOptions()
                             .Set(std::string("ASAN_OPTIONS=") + (Asan != nullptr ? std::string(Asan) + ":" : "") +
                                  "quarantine_size_mb=16")
                             .Errors(ErrorsPath.empty() ? TErrors::Inherit : TErrors::File, ErrorsPath);
    return TChildProcess(Args, Options);
}

TSimProcess::TSimProcess(std::vector<std::string> Extra, const std::string& ErrorsPath)
    : Process(Start(std::move(Extra), ErrorsPath))
{
    const auto First = Process.ReadLine(STARTUP_TIMEOUT);
    unsigned P = 0, C = 0;
    const size_t Colon = First ? First->rfind(':') : std::string::npos;
    if (!First || !First->starts_with("listening ") || Colon == std::string::npos ||
        std::sscanf(First->c_str() + Colon, ":%u control %u", &P, &C) != 2) {
        Process.Stop(SIGTERM);
        throw std::runtime_error("vexasim did not report its ports: " + First.value_or("(nothing)"));
    }
    Port = static_cast<uint16_t>(P);
    ControlPort = static_cast<uint16_t>(C);
}

std::string TControl::operator()(const std::string& Command)
{
    const std::string Line = Command + "\n";
    if (!Stream.Send(TByteArray(Line.begin(), Line.end()))) {
        return "(send failed)";
    }
    return NextLine(ANSWER_TIMEOUT);
}

std::string TControl::NextLine(milliseconds Timeout)
{
    // One deadline covers the whole loop, so a line that trickles in does not restart Timeout.
    const auto Deadline = Clock::now() + Timeout;
    for (;;) {
        if (const auto End = Buffered.find('\n'); End != std::string::npos) {
            std::string Answer = Buffered.substr(0, End);
            // Bytes after the newline wait for the next call: "ok\nevent\n" returns "ok" and
            // leaves "event\n".
            Buffered.erase(0, End + 1);
            return Answer;
        }
        const TByteArray Bytes = Stream.ReceiveAvailable(milliseconds(RemainingMs(Deadline)));
        if (Bytes.empty()) {
            return Stream.Open() ? "(no answer)" : "(closed)";
        }
        Buffered.append(Bytes.begin(), Bytes.end());
    }
}

} // namespace simtest
