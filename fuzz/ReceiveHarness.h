#pragma once

// Drives the connection's receive path without a daemon: bytes go through the connection's own
// framer and routing, queued callbacks through its dispatch, while a Vexa device on another
// thread waits for the response to a real request. The request travels over a socket pair, so
// the device's send path is the real one too. Shared by the fuzz target and the replay test.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <atomic>
#include <thread>

#include "connection/IPConnection.h"
#include "connection/LEConverter.h"
#include "devices/KippelVexa.h"

class TIPConnectionTestAccess {
public:
    explicit TIPConnectionTestAccess(TIPConnection& IPCon_) : IPCon(IPCon_)
    {
        // A callback context without a thread: the harness dispatches its queue itself.
        Context = new TCallbackContext;
        Context->PacketDispatchAllowed.store(true);
        IPCon.Callback = Context;
    }
    TIPConnectionTestAccess(const TIPConnectionTestAccess&) = delete;
    TIPConnectionTestAccess& operator=(const TIPConnectionTestAccess&) = delete;

    ~TIPConnectionTestAccess()
    {
        // The connection must find nothing to close or stop when it is destroyed.
        IPCon.Socket.store(INVALID_SOCKET);
        IPCon.Callback = nullptr;
        delete Context;
    }

    void UseSocket(int Fd) { IPCon.Socket.store(Fd); }

    // One read's worth of bytes, as the receive thread hands them on. False once the stream
    // cannot be framed any more, when the receive thread would end the connection.
    bool Receive(const uint8_t* Bytes, size_t Count)
    {
        return IPCon.PendingData.Feed(Bytes, Count, [this](TByteArray Packet) { IPCon.HandleResponse(std::move(Packet)); });
    }

    void DispatchQueued()
    {
        uint8_t Kind = 0;
        TByteArray Item;
        while (Context->Queue.Dequeue(Kind, Item, 0)) {
            if (Kind == IPCON_QUEUE_KIND_PACKET) {
                IPCon.DispatchPacket(Item);
            }
        }
    }

private:
    TIPConnection& IPCon;
    PCallbackContext Context = nullptr;
};

namespace receive_harness {

// Keeps the handlers' decoding from being optimised away.
inline std::atomic<uint64_t> Observed{0};

// Anything but the library's own exceptions escaping a getter is a fault.
template <typename F>
void ExpectOnlyLibraryExceptions(F&& Call)
{
    try {
        Call();
    } catch (const Exception&) {
    } catch (...) {
        std::fprintf(stderr, "a getter raised something other than a library exception\n");
        std::abort();
    }
}

inline void CallGetter(TKippelVexa& IO, uint8_t Which)
{
    uint8_t A = 0;
    uint8_t B = 0;
    uint32_t T1 = 0;
    uint32_t T2 = 0;
    std::string S1;
    std::string S2;
    char Position = 0;
    TVersionNumber H{};
    TVersionNumber F{};
    uint16_t Identifier = 0;
    ExpectOnlyLibraryExceptions([&] {
        switch (Which) {
        case 0: IO.GetPort('a'); break;
        case 1: IO.GetPortConfiguration('b', A, B); break;
        case 2: IO.GetDebouncePeriod(); break;
        case 3: IO.GetPortInterrupt('a'); break;
        case 4: IO.GetPortMonoflop('a', 3, A, T1, T2); break;
        case 5: IO.GetIdentity(S1, S2, Position, H, F, Identifier); break;
        case 6: IO.SetDebouncePeriod(100); break;
        default: IO.SetPortInterrupt('b', 0x0F); break;
        }
    });
}

inline TByteArray ReadRequest(int Fd)
{
    TByteArray Request;
    uint8_t Buffer[256];
    for (;;) {
        // libFuzzer's time-out alarm interrupts waits.
        pollfd P{Fd, POLLIN, 0};
        const int Ready = ::poll(&P, 1, 5000);
        if (Ready < 0 && errno == EINTR) {
            continue;
        }
        if (Ready <= 0) {
            return Request;
        }
        const ssize_t Got = ::recv(Fd, Buffer, sizeof(Buffer), 0);
        if (Got < 0 && errno == EINTR) {
            continue;
        }
        if (Got <= 0) {
            return Request;
        }
        Request.insert(Request.end(), Buffer, Buffer + Got);
        if (Request.size() >= 8 && Request.size() >= Request[4]) {
            return Request;
        }
    }
}

// Input layout: one byte picks the getter (8 and up: none), then chunks, each fed as one read.
// A chunk's control byte: 0x80 set, a response to the pending request (0x40 clear) or a callback
// of the device (0x40 set), from the next byte (its error byte or its callback ID) and
// Control & 0x3F payload bytes; 0x80 clear, Control & 0x7F raw bytes.
inline void Run(const uint8_t* Data, size_t Size)
{
    if (Size == 0) {
        return;
    }
    int Pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0) {
        std::abort();
    }
    {
        TIPConnection IPCon;
        IPCon.SetTimeout(20000);
        uint64_t Sink = 0;
        {
            TKippelVexa IO("b6E", IPCon);
            IPCon.OnEnumerate([&](TIPConnection*, const std::string& UID, const std::string& Connected, char Position,
                                  const TVersionNumber& H, const TVersionNumber& F, uint16_t Identifier, uint8_t Type) {
                Sink += UID.size() + Connected.size() + static_cast<uint8_t>(Position) + H[0] + F[2] + Identifier + Type;
            });
            IO.OnInterrupt([&](TKippelVexa*, char Port, uint8_t Mask, uint8_t Value) { Sink += static_cast<uint8_t>(Port) + Mask + Value; });
            IO.OnMonoflopDone([&](TKippelVexa*, char Port, uint8_t Mask, uint8_t Value) { Sink += static_cast<uint8_t>(Port) + Mask + Value; });

            TIPConnectionTestAccess Access(IPCon);
            Access.UseSocket(Pair[0]);
            const uint8_t Which = Data[0];
            std::thread Caller;
            TByteArray Request;
            if (Which < 8) {
                Caller = std::thread([&IO, Which] { CallGetter(IO, Which); });
                Request = ReadRequest(Pair[1]);
                if (Request.size() < 8) {
                    std::fprintf(stderr, "the device sent no request\n");
                    std::abort();
                }
            }

            size_t Pos = 1;
            bool Framing = true;
            while (Pos < Size && Framing) {
                const uint8_t Control = Data[Pos++];
                TByteArray Chunk;
                if ((Control & 0x80) != 0 && Pos < Size) {
                    const uint8_t Extra = Data[Pos++];
                    const size_t Len = std::min<size_t>(Control & 0x3F, Size - Pos);
                    Chunk.assign(8, 0);
                    LEConvertUInt32To(IO.GetUID(), 0, Chunk);
                    if ((Control & 0x40) == 0 && !Request.empty()) {
                        Chunk[5] = Request[5];
                        Chunk[6] = Request[6] & 0xF0;
                        Chunk[7] = Extra;
                    } else {
                        Chunk[5] = Extra;
                    }
                    Chunk[4] = static_cast<uint8_t>(8 + Len);
                    Chunk.insert(Chunk.end(), Data + Pos, Data + Pos + Len);
                    Pos += Len;
                } else {
                    const size_t Len = std::min<size_t>(Control & 0x7F, Size - Pos);
                    Chunk.assign(Data + Pos, Data + Pos + Len);
                    Pos += Len;
                }
                Framing = Access.Receive(Chunk.data(), Chunk.size());
            }
            Access.DispatchQueued();

            if (Caller.joinable()) {
                // Ends a wait that nothing in the input answered.
                TByteArray Wake(Request.begin(), Request.begin() + 8);
                Wake[4] = 8;
                Wake[6] &= 0xF0;
                Wake[7] = 0;
                IO.GetResponseQueue().Enqueue(0, std::move(Wake));
                Caller.join();
            }
        }
        Observed.fetch_add(Sink, std::memory_order_relaxed);
    }
    ::close(Pair[0]);
    ::close(Pair[1]);
}

} // namespace receive_harness
