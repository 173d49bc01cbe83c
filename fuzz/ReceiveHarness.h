#pragma once

// Drives the connection's receive path without a daemon, through the receive object's own
// interface: bytes go into a TPacketReceiver with Feed, in reads of the input's choosing; it
// routes responses into the device table of a real connection, on which a Vexa device on another
// thread waits for the response to a real request, and queues callbacks, which then run through
// the connection's callback dispatch. The connection is connected to a loopback peer that never
// sends, so the device's request goes out over a real socket and is read there. Shared by the
// fuzz target and the replay test.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include <deviceaccess/connection/BlockingQueue.h>
#include <deviceaccess/connection/CallbackDispatch.h>
#include <deviceaccess/connection/HandlerProperty.h>
#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/connection/LEConverter.h>
#include <deviceaccess/connection/PacketReceiver.h>
#include <deviceaccess/devices/KippelVexa.h>

#include "tests/support/ScriptedPeer.h"

namespace receive_harness {

// Keeps the handlers' decoding from being optimised away.
inline std::atomic<uint64_t> Observed{0};

// What one input did, for the replay test to check.
struct TOutcome {
    // The getter's end: "returned" and what it returned, or the message of the library exception
    // it raised; "" if the input called none.
    std::string Getter;
    int Callbacks = 0;        // handler calls: enumerate, interrupt and monoflop-done
    bool StreamEnded = false; // the receiver gave up the stream: it could not be framed
    bool operator==(const TOutcome&) const = default;
};

// Anything but the library's own exceptions escaping a getter is a fault. Returns the getter's
// end as TOutcome::Getter says it; Call returns what the getter returned, as text.
template <typename F>
std::string ExpectOnlyLibraryExceptions(F&& Call)
{
    try {
        return "returned" + Call();
    } catch (const deviceaccess::Exception& Error) {
        return Error.what();
    } catch (...) {
        std::fprintf(stderr, "a getter raised something other than a library exception\n");
        std::abort();
    }
}

inline std::string CallGetter(deviceaccess::TKippelVexa& IO, uint8_t Which)
{
    uint8_t A = 0;
    uint8_t B = 0;
    uint32_t T1 = 0;
    uint32_t T2 = 0;
    std::string S1;
    std::string S2;
    char Position = 0;
    deviceaccess::TVersionNumber H{};
    deviceaccess::TVersionNumber F{};
    uint16_t Identifier = 0;
    const auto Numbers = [](std::initializer_list<uint64_t> Values) {
        std::string Text;
        for (const uint64_t Value : Values) {
            Text += " " + std::to_string(Value);
        }
        return Text;
    };
    return ExpectOnlyLibraryExceptions([&]() -> std::string {
        switch (Which) {
        case 0:
            return Numbers({IO.GetPort('a')});
        case 1:
            IO.GetPortConfiguration('b', A, B);
            return Numbers({A, B});
        case 2:
            return Numbers({IO.GetDebouncePeriod()});
        case 3:
            return Numbers({IO.GetPortInterrupt('a')});
        case 4:
            IO.GetPortMonoflop('a', 3, A, T1, T2);
            return Numbers({A, T1, T2});
        case 5:
            IO.GetIdentity(S1, S2, Position, H, F, Identifier);
            return " " + S1 + Numbers({Identifier});
        case 6:
            IO.SetDebouncePeriod(100);
            return "";
        default:
            IO.SetPortInterrupt('b', 0x0F);
            return "";
        }
    });
}

// The device's request, the connection's keep-alive probes skipped; empty if none comes.
inline deviceaccess::TByteArray ReadRequest(TPeerClient& Client)
{
    for (;;) {
        auto Packet = Client.Receive(std::chrono::milliseconds(5000));
        if (!Packet || (*Packet)[5] != deviceaccess::IPCON_FUNCTION_DISCONNECT_PROBE) {
            return Packet.value_or(deviceaccess::TByteArray{});
        }
    }
}

// A connection to a silent loopback peer, kept for many inputs: connecting and closing for each
// one would cost more than the input itself.
class THarness {
public:
    THarness()
    {
        IPCon.SetTimeout(20000);
        IPCon.SetAutoReconnect(false);
        IPCon.Connect("127.0.0.1", Peer.Port());
        Client = Peer.Accept();
        TakeTheProbesSequenceNumber();
    }

    // Input layout: one byte picks the getter (8 and up: none), then chunks, each fed as one
    // read. A chunk's control byte: 0x80 set, a response to the pending request (0x40 clear) or
    // a callback of the device (0x40 set), from the next byte (its error byte or its callback ID)
    // and Control & 0x3F payload bytes; 0x80 clear, Control & 0x7F raw bytes.
    TOutcome Run(const uint8_t* Data, size_t Size)
    {
        TOutcome Outcome;
        if (Size == 0) {
            return Outcome;
        }
        uint64_t Sink = 0;
        {
            deviceaccess::TKippelVexa IO("b6E", IPCon);
            deviceaccess::detail::THandlerProperty<deviceaccess::TIPConnectionNotifyEnumerate> Enumerate;
            Enumerate.Set([&](deviceaccess::TIPConnection*, const std::string& UID, const std::string& Connected, char Position,
                              const deviceaccess::TVersionNumber& H, const deviceaccess::TVersionNumber& F, uint16_t Identifier, uint8_t Type) {
                Sink +=
                    UID.size() + Connected.size() + static_cast<uint8_t>(Position) + H[0] + F[2] + Identifier + Type;
                ++Outcome.Callbacks;
            });
            IO.OnInterrupt([&](deviceaccess::TKippelVexa*, char Port, uint8_t Mask, uint8_t Value) {
                Sink += static_cast<uint8_t>(Port) + Mask + Value;
                ++Outcome.Callbacks;
            });
            IO.OnMonoflopDone([&](deviceaccess::TKippelVexa*, char Port, uint8_t Mask, uint8_t Value) {
                Sink += static_cast<uint8_t>(Port) + Mask + Value;
                ++Outcome.Callbacks;
            });

            deviceaccess::detail::TBlockingQueue Queue;
            std::atomic<bool> Traffic{true};
            std::atomic<bool> ReconnectAllowed{false};
            std::atomic<uint64_t> Dropped{0};
            const deviceaccess::detail::TReceiveTargets Targets{IPCon.GetDevices(), Queue, Enumerate, Traffic, ReconnectAllowed, Dropped};
            deviceaccess::detail::TPacketReceiver Receiver(Targets, 1);

            const uint8_t Which = Data[0];
            std::thread Caller;
            deviceaccess::TByteArray Request;
            if (Which < 8) {
                Caller = std::thread([&IO, &Outcome, Which] { Outcome.Getter = CallGetter(IO, Which); });
                Request = ReadRequest(*Client);
                if (Request.size() < 8) {
                    std::fprintf(stderr, "the device sent no request\n");
                    std::abort();
                }
            }

            size_t Pos = 1;
            bool Framing = true;
            while (Pos < Size && Framing) {
                const uint8_t Control = Data[Pos++];
                deviceaccess::TByteArray Chunk;
                if ((Control & 0x80) != 0 && Pos < Size) {
                    const uint8_t Extra = Data[Pos++];
                    const size_t Len = std::min<size_t>(Control & 0x3F, Size - Pos);
                    Chunk.assign(8, 0);
                    deviceaccess::detail::LEConvertUInt32To(IO.GetUID(), 0, Chunk);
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
                Framing = Receiver.Feed(Chunk.data(), Chunk.size());
            }
            Outcome.StreamEnded = !Framing;
            uint8_t Kind = 0;
            deviceaccess::TByteArray Item;
            while (Queue.Dequeue(Kind, Item, 0)) {
                if (Kind == deviceaccess::detail::IPCON_QUEUE_KIND_PACKET) {
                    deviceaccess::detail::DispatchCallbackPacket(&IPCon, IPCon.GetDevices(), Enumerate, Item);
                }
            }

            if (Caller.joinable()) {
                // Ends a wait that nothing in the input answered, through a receiver whose
                // stream the input has not broken. A getter that already has its answer waits
                // for nothing, and the packet is dropped.
                const deviceaccess::TByteArray Wake = ResponseTo(Request, {});
                deviceaccess::detail::TPacketReceiver Waker(Targets, 1);
                Waker.Feed(Wake.data(), Wake.size());
                Caller.join();
            }
        }
        Observed.fetch_add(Sink, std::memory_order_relaxed);
        return Outcome;
    }

private:
    // The probe thread takes one sequence number as it starts, racing with the device's first
    // request, and raw-byte inputs spell out sequence number 1: requests that want no answer
    // draw numbers here, read back at the peer, until the probe's was seen taken, then up to 15,
    // so that the first input's request surely gets 1.
    void TakeTheProbesSequenceNumber()
    {
        deviceaccess::TKippelVexa Drawer("b6E", IPCon);
        Drawer.SetResponseExpected(deviceaccess::KIPPEL_VEXA_FUNCTION_SET_DEBOUNCE_PERIOD, false);
        const auto Draw = [&] {
            Drawer.SetDebouncePeriod(0);
            const deviceaccess::TByteArray Request = ReadRequest(*Client);
            if (Request.size() < 8) {
                std::fprintf(stderr, "the device sent no request\n");
                std::abort();
            }
            return static_cast<uint8_t>(Request[6] >> 4);
        };
        uint8_t Drawn = Draw();
        // 1: the probe's is still to come, and shows as a number skipped.
        bool ProbePending = Drawn == 1;
        for (int Tries = 0; ProbePending && Tries < 5000; ++Tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const uint8_t Next = Draw();
            ProbePending = Next == Drawn % 15 + 1;
            Drawn = Next;
        }
        while (Drawn != 15) {
            Drawn = Draw();
        }
    }

    TScriptedPeer Peer;
    deviceaccess::TIPConnection IPCon;
    std::unique_ptr<TPeerClient> Client;
};

} // namespace receive_harness
