#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <deviceaccess/connection/ByteArray.h>

// A connected TCP socket of a test, read as the protocol's packets (cut by the library's own
// framer) or as raw bytes. Owns the descriptor.
class TPacketStream {
public:
    explicit TPacketStream(int Fd);
    ~TPacketStream();
    TPacketStream(const TPacketStream&) = delete;
    TPacketStream& operator=(const TPacketStream&) = delete;

    // False when the other side has closed or reset the connection.
    bool Send(const deviceaccess::TByteArray& Bytes);
    // The next whole packet; nothing once Timeout passes, the stream ends, or a length byte below
    // 8 makes the stream unreadable.
    std::optional<deviceaccess::TByteArray> Receive(std::chrono::milliseconds Timeout);
    // Up to Count raw bytes: all of them, or what came before the time-out.
    deviceaccess::TByteArray ReceiveBytes(std::size_t Count, std::chrono::milliseconds Timeout);
    // Whatever has come, waiting up to Timeout for the first bytes: empty on time-out or at the end.
    deviceaccess::TByteArray ReceiveAvailable(std::chrono::milliseconds Timeout);
    // True until the other side's end of stream or reset has been read.
    bool Open() const { return Ended == "open"; }
    // Reads and drops everything until the end of the stream: "eof", "reset", "error", or "open"
    // if it is still open at Timeout.
    std::string WaitForClose(std::chrono::milliseconds Timeout);

    void Close();
    // Closes with a reset instead of an orderly end of stream.
    void Reset();
    int Descriptor() const { return Fd; }
    // How many reads brought bytes, to see how a peer's writes were cut.
    int Reads = 0;

private:
    bool Fill(std::chrono::steady_clock::time_point Deadline);

    int Fd;
    deviceaccess::TByteArray Pending;
    std::string Ended = "open";
};
