/*
 * Starts vexasim as a child process, learns its two ports from the first line of its standard
 * output, and talks to them over loopback. The process object must be built first, since its
 * constructor returns only once both port numbers are known and the two client classes connect in
 * theirs. Reading follows one pattern throughout: a deadline is fixed on entry, bytes collect in a
 * buffer owned by the object, and whatever lies beyond the wanted line or packet stays there for
 * the next call. Each object owns its descriptor and closes it, so none can be copied.
 */
#pragma once

// A vexasim process of the test's own on free ports, and minimal clients for its two sockets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection/ByteArray.h"

extern char** environ;  // NOLINT

namespace simtest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sanitizer builds start slowly on a loaded machine.
inline constexpr milliseconds STARTUP_TIMEOUT{30000};
inline constexpr milliseconds ANSWER_TIMEOUT{5000};

// Never negative, because poll takes a negative time-out as waiting without end. Once the deadline
// has passed, the result 0 makes poll check just once for data that is already there.
inline int RemainingMs(Clock::time_point Deadline)
{
    const auto Left = std::chrono::duration_cast<milliseconds>(Deadline - Clock::now()).count();
    return Left < 0 ? 0 : static_cast<int>(Left);
}

class TSimProcess {
public:
    // StderrPath, when given, receives the process's standard error.
    explicit TSimProcess(std::vector<std::string> Extra = {"--quiet"}, const std::string& StderrPath = "")
    {
        std::vector<std::string> Args = {VEXASIM_PATH, "--port", "0", "--control-port", "0"};
        Args.insert(Args.end(), Extra.begin(), Extra.end());
        // Argv holds pointers into the strings of Args, so Args must not change or go away before
        // posix_spawn has returned. The null pointer at the end marks the end of the list, as exec
        // requires.
        std::vector<char*> Argv;
        for (auto& A : Args) {
            Argv.push_back(A.data());
        }
        Argv.push_back(nullptr);
        int Pipe[2];
        // Close-on-exec keeps both original pipe ends out of the started program. The copy that
        // dup2 makes as descriptor 1 does not inherit the flag, so standard output stays open
        // there.
        if (pipe2(Pipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
        if (!StderrPath.empty()) {
            posix_spawn_file_actions_addopen(&Actions, 2, StderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        // Memory figures are about what the daemon keeps, not what AddressSanitizer holds back
        // in its quarantine of freed blocks, so a sanitizer build gets a small quarantine.
        std::vector<std::string> Environment;
        std::string AsanOptions = "ASAN_OPTIONS=quarantine_size_mb=16";
        for (char** E = environ; *E; ++E) {
            if (std::string(*E).rfind("ASAN_OPTIONS=", 0) == 0) {
                // Appends to the caller's options instead of replacing them: ASAN_OPTIONS=a=1
                // becomes ASAN_OPTIONS=a=1:quarantine_size_mb=16. The variable is left out of the
                // copied environment here and added once after the loop.
                AsanOptions = std::string(*E) + ":quarantine_size_mb=16";
            } else {
                Environment.emplace_back(*E);
            }
        }
        Environment.push_back(AsanOptions);
        std::vector<char*> Envp;
        for (auto& E : Environment) {
            Envp.push_back(E.data());
        }
        Envp.push_back(nullptr);
        const int Error = posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), Envp.data());
        posix_spawn_file_actions_destroy(&Actions);
        // The parent must give up its write end, or ReadLine would not see the end of the stream
        // when the child exits and would wait for the full time-out.
        close(Pipe[1]);
        Stdout = Pipe[0];
        if (Error != 0) {
            close(Stdout);
            throw std::runtime_error("could not start " + Args[0]);
        }
        const auto First = ReadLine(STARTUP_TIMEOUT);
        unsigned P = 0, C = 0;
        const size_t Colon = First ? First->rfind(':') : std::string::npos;
        if (!First || First->rfind("listening ", 0) != 0 || Colon == std::string::npos ||
            std::sscanf(First->c_str() + Colon, ":%u control %u", &P, &C) != 2) {
            // A destructor does not run for an object whose constructor throws, so the child has
            // to be ended and the pipe closed here.
            Stop();
            throw std::runtime_error("vexasim did not report its ports: " + First.value_or("(nothing)"));
        }
        Port = static_cast<uint16_t>(P);
        ControlPort = static_cast<uint16_t>(C);
    }

    ~TSimProcess() { Stop(); }
    TSimProcess(const TSimProcess&) = delete;
    TSimProcess& operator=(const TSimProcess&) = delete;

    // Stops the process by its pid and returns its exit status; -1 if it died of a signal.
    int Stop(int Signal = SIGTERM)
    {
        // Setting Pid to -1 after the wait makes further calls, including the destructor's,
        // harmless: they return the stored status again. The test for a positive Pid matters
        // because kill with -1 addresses every process the user may signal.
        if (Pid > 0) {
            kill(Pid, Signal);
            int Status = 0;
            waitpid(Pid, &Status, 0);
            Pid = -1;
            ExitStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
        }
        if (Stdout >= 0) {
            close(Stdout);
            Stdout = -1;
        }
        return ExitStatus;
    }

    bool Alive() const { return Pid > 0 && kill(Pid, 0) == 0; }

    // Looks in Buffered before polling, since one read may bring several lines. Returns nothing on
    // time-out, end of stream or read error; an unfinished line then stays buffered.
    std::optional<std::string> ReadLine(milliseconds Timeout)
    {
        const auto Deadline = Clock::now() + Timeout;
        for (;;) {
            const auto End = Buffered.find('\n');
            if (End != std::string::npos) {
                std::string Line = Buffered.substr(0, End);
                Buffered.erase(0, End + 1);
                return Line;
            }
            pollfd P{Stdout, POLLIN, 0};
            if (poll(&P, 1, RemainingMs(Deadline)) <= 0) {
                return std::nullopt;
            }
            char Chunk[4096];
            const ssize_t N = read(Stdout, Chunk, sizeof Chunk);
            if (N <= 0) {
                return std::nullopt;
            }
            Buffered.append(Chunk, static_cast<size_t>(N));
        }
    }

    long ResidentKiB() const
    {
        std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
        for (std::string Line; std::getline(Status, Line);) {
            if (Line.rfind("VmRSS:", 0) == 0) {
                // Skips the six characters of "VmRSS:"; stol passes over the blanks and stops at
                // the unit, so "VmRSS:   5120 kB" gives 5120. Without such a line, as after Stop,
                // the result is -1.
                return std::stol(Line.substr(6));
            }
        }
        return -1;
    }

    uint16_t Port = 0;
    uint16_t ControlPort = 0;

private:
    pid_t Pid = -1;
    int Stdout = -1;
    int ExitStatus = -1;
    std::string Buffered;
};

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. Nagle's
// algorithm is switched off so that small requests go out at once.
inline int ConnectTo(uint16_t Port)
{
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
        close(Fd);
        return -1;
    }
    int One = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    return Fd;
}

// Speaks the packet protocol as plainly as possible: bytes out, framed packets in.
class TClient {
public:
    explicit TClient(uint16_t Port) : Fd(ConnectTo(Port))
    {
        if (Fd < 0) {
            throw std::runtime_error("could not connect to port " + std::to_string(Port));
        }
    }
    ~TClient() { close(Fd); }
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    // False when the daemon has closed or reset the connection.
    bool Send(const TByteArray& Bytes)
    {
        size_t Done = 0;
        while (Done < Bytes.size()) {
            // send may take only part of the bytes, so the loop goes on from Done. MSG_NOSIGNAL
            // turns a closed connection into an error return; otherwise SIGPIPE would end the test
            // program.
            const ssize_t N = send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
            if (N <= 0) {
                return false;
            }
            Done += static_cast<size_t>(N);
        }
        return true;
    }

    // Next whole packet, or nothing once Timeout passes or the stream ends.
    std::optional<TByteArray> Receive(milliseconds Timeout = ANSWER_TIMEOUT)
    {
        const auto Deadline = Clock::now() + Timeout;
        // Byte 4 holds the length of the whole packet, header included, so five bytes are needed
        // before it can be read. With 20 bytes pending and a length of 9, the first 9 are returned
        // and 11 stay for the next call.
        while (Pending.size() < 5 || Pending.size() < Pending[4]) {
            if (!Fill(Deadline)) {
                return std::nullopt;
            }
        }
        // A length below the 8-byte header cannot frame a packet. Everything pending is handed
        // over then, so the caller sees the odd bytes, and a length of 0 does not yield empty
        // packets forever.
        const size_t Length = Pending[4] < 8 ? Pending.size() : Pending[4];
        TByteArray Packet(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(Length));
        Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(Length));
        return Packet;
    }

    // Exactly Count raw bytes, or what came before the time-out.
    TByteArray ReceiveBytes(size_t Count, milliseconds Timeout = ANSWER_TIMEOUT)
    {
        const auto Deadline = Clock::now() + Timeout;
        // Takes from the same buffer as Receive, so bytes that an earlier call read too far come
        // first. Bytes beyond Count are kept.
        while (Pending.size() < Count && Fill(Deadline)) {
        }
        const size_t N = std::min(Count, Pending.size());
        TByteArray Bytes(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(N));
        Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(N));
        return Bytes;
    }

    // Waits for the end of the stream; returns "eof", "reset" or "open" (still open at Timeout).
    std::string WaitForClose(milliseconds Timeout = ANSWER_TIMEOUT)
    {
        const auto Deadline = Clock::now() + Timeout;
        // Discards all data on the way, including what was already pending once something new
        // arrives. Fill sets Ended when the stream ends; after a mere time-out it still says
        // "open".
        while (Fill(Deadline)) {
            Pending.clear();
        }
        return Ended;
    }

    // Counts successful recv calls, not packets: one read can bring several packets or part of
    // one.
    int Reads = 0;

private:
    // Does at most one recv and appends what it brings to Pending. False means time-out, end of
    // stream or error, and only the last two change Ended, which is how WaitForClose tells them
    // apart.
    bool Fill(Clock::time_point Deadline)
    {
        pollfd P{Fd, POLLIN, 0};
        if (poll(&P, 1, RemainingMs(Deadline)) <= 0) {
            return false;
        }
        uint8_t Chunk[65536];
        const ssize_t N = recv(Fd, Chunk, sizeof Chunk, 0);
        if (N <= 0) {
            Ended = N == 0 ? "eof" : errno == ECONNRESET ? "reset" : "error";
            return false;
        }
        ++Reads;
        Pending.insert(Pending.end(), Chunk, Chunk + N);
        return true;
    }

    int Fd;
    TByteArray Pending;
    std::string Ended = "open";
};

// One command line out, one answer line back.
class TControl {
public:
    explicit TControl(uint16_t Port) : Fd(ConnectTo(Port))
    {
        if (Fd < 0) {
            throw std::runtime_error("could not connect to the control port");
        }
    }
    ~TControl() { close(Fd); }
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;

    // Failures come back as text in parentheses instead of an exception, so a test that compares
    // the answer fails and shows the reason. A partly sent command counts as failed.
    std::string operator()(const std::string& Command)
    {
        const std::string Line = Command + "\n";
        if (send(Fd, Line.data(), Line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Line.size())) {
            return "(send failed)";
        }
        return NextLine(ANSWER_TIMEOUT);
    }

    // The next line the daemon sends, such as an event after `watch`.
    std::string NextLine(milliseconds Timeout)
    {
        const auto Deadline = Clock::now() + Timeout;
        for (;;) {
            // Complete lines already buffered are returned before the socket is read again, so a
            // last message sent just before the daemon closes is seen first and "(closed)" on the
            // call after it.
            const auto End = Buffered.find('\n');
            if (End != std::string::npos) {
                std::string Answer = Buffered.substr(0, End);
                Buffered.erase(0, End + 1);
                return Answer;
            }
            pollfd P{Fd, POLLIN, 0};
            char Chunk[65536];
            if (poll(&P, 1, RemainingMs(Deadline)) <= 0) {
                return "(no answer)";
            }
            const ssize_t N = recv(Fd, Chunk, sizeof Chunk, 0);
            if (N <= 0) {
                return "(closed)";
            }
            Buffered.append(Chunk, static_cast<size_t>(N));
        }
    }

private:
    int Fd;
    std::string Buffered;
};

// A request to the board b6E (UID 33968) with sequence number Sequence.
inline TByteArray Request(uint8_t FunctionID, const TByteArray& Payload, bool ResponseExpected = true,
                          uint8_t Sequence = 1, uint32_t UID = 33968)
{
    // The UID goes out lowest byte first: 33968 is 0x84B0, sent as B0 84 00 00. A one-byte payload
    // gives length 9, and sequence 1 with a response expected gives 0x18. Length is a single byte
    // and the sequence has four bits, so Payload may hold at most 247 bytes and Sequence at most
    // 15.
    TByteArray Packet = {static_cast<uint8_t>(UID), static_cast<uint8_t>(UID >> 8), static_cast<uint8_t>(UID >> 16),
                         static_cast<uint8_t>(UID >> 24), static_cast<uint8_t>(8 + Payload.size()), FunctionID,
                         static_cast<uint8_t>(Sequence << 4 | (ResponseExpected ? 0x08 : 0)), 0};
    Packet.insert(Packet.end(), Payload.begin(), Payload.end());
    return Packet;
}

// Joins the parts in the given order without separators, so several packets can go out through a
// single Send.
inline TByteArray Concat(std::initializer_list<TByteArray> Parts)
{
    TByteArray All;
    for (const auto& P : Parts) {
        All.insert(All.end(), P.begin(), P.end());
    }
    return All;
}

}  // namespace simtest
