/*
 * Reads a socket through one buffer, Pending, so that packets and raw bytes can be taken from the
 * same stream in any order. Fill does the receiving: it waits until a deadline, appends one chunk
 * to Pending, and records in Ended how the stream finished. The receive methods take bytes from
 * the front of Pending and call Fill when it holds too little. Once Ended is no longer "open",
 * Fill reads nothing more, but bytes already buffered can still be taken.
 */
#include "tests/support/PacketStream.h"

#include "tests/support/Deadline.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <deviceaccess/connection/PacketFramer.h>

using deviceaccess::TByteArray;
using deviceaccess::detail::TPacketFramer;

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

TPacketStream::TPacketStream(int Fd_) : Fd(Fd_) {}

TPacketStream::~TPacketStream()
{
    Close();
}

bool TPacketStream::Send(const TByteArray& Bytes)
{
    std::size_t Done = 0;
    while (Done < Bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test program.
        const ssize_t Sent = ::send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
        if (Sent <= 0) {
            return false;
        }
        Done += static_cast<std::size_t>(Sent);
    }
    return true;
}

std::optional<TByteArray> TPacketStream::Receive(std::chrono::milliseconds Timeout)
{
    const auto Deadline = Clock::now() + Timeout;
    for (;;) {
        // A framer of its own each time, so that raw reads and packets share one buffer.
        TPacketFramer Framer;
        std::optional<TByteArray> First;
        const bool Usable = Framer.Feed(Pending.data(), Pending.size(), [&](TByteArray&& Packet) {
            // One Feed can yield several packets. Just the first is kept; the others stay in
            // Pending and are cut again by the next call.
            if (!First) {
                First = std::move(Packet);
            }
        });
        if (!Usable) {
            return std::nullopt;
        }
        if (First) {
            // With packets of 8 and 12 bytes buffered, this removes 8 and leaves 12.
            Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(First->size()));
            return First;
        }
        if (!Fill(Deadline)) {
            return std::nullopt;
        }
    }
}

TByteArray TPacketStream::ReceiveBytes(std::size_t Count, std::chrono::milliseconds Timeout)
{
    const auto Deadline = Clock::now() + Timeout;
    while (Pending.size() < Count && Fill(Deadline)) {
    }
    const std::size_t Taken = std::min(Count, Pending.size());
    TByteArray Bytes(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(Taken));
    Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(Taken));
    return Bytes;
}

TByteArray TPacketStream::ReceiveAvailable(std::chrono::milliseconds Timeout)
{
    // Buffered bytes are returned at once, without looking at the socket.
    if (Pending.empty()) {
        Fill(Clock::now() + Timeout);
    }
    return std::exchange(Pending, {});
}

std::string TPacketStream::WaitForClose(std::chrono::milliseconds Timeout)
{
    const auto Deadline = Clock::now() + Timeout;
    while (Fill(Deadline)) {
        Pending.clear();
    }
    return Ended;
}

void TPacketStream::Close()
{
    if (Fd >= 0) {
        ::close(Fd);
        Fd = -1;
    }
}

void TPacketStream::Reset()
{
    if (Fd >= 0) {
        // Linger switched on with a time of zero makes close drop unsent data and send a reset, so
        // it has to be set before Close.
        linger Linger{1, 0};
        ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Linger, sizeof(Linger));
        Close();
    }
}

bool TPacketStream::Fill(Clock::time_point Deadline)
{
    // A signal (libFuzzer's time-out alarm, say) interrupts a wait without ending it.
    int Ready = 0;
    pollfd P{Fd, POLLIN, 0};
    while (Ended == "open" && (Ready = ::poll(&P, 1, RemainingMs(Deadline))) < 0 && errno == EINTR) {
    }
    if (Ended != "open" || Ready <= 0) {
        return false;
    }
    uint8_t Chunk[65536];
    ssize_t Got = 0;
    while ((Got = ::recv(Fd, Chunk, sizeof Chunk, 0)) < 0 && errno == EINTR) {
    }
    // A reset also wakes poll, although just POLLIN was asked for; recv then tells it from an
    // orderly end.
    if (Got <= 0) {
        Ended = Got == 0 ? "eof" : errno == ECONNRESET ? "reset" : "error";
        return false;
    }
    ++Reads;
    Pending.insert(Pending.end(), Chunk, Chunk + Got);
    return true;
}
