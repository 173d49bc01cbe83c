// Any byte stream from one client, with time passing between reads, through the simulator's
// framing and request handling: nothing may crash or leak, and everything it sends back, to that
// client or to all, must be whole packets whose length bytes frame them exactly.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "sim/ClientSession.h"
#include "sim/ManualEnvironment.h"

using deviceaccess::TByteArray;

namespace {

constexpr uint32_t Board = 0x84B0; // "b6E"

void ExpectWholePackets(const TByteArray& Bytes, const char* What)
{
    size_t Pos = 0;
    while (Pos < Bytes.size()) {
        if (Bytes.size() - Pos < 8 || Bytes[Pos + 4] < 8 || Bytes.size() - Pos < Bytes[Pos + 4]) {
            std::fprintf(stderr, "%s: a packet that does not frame at offset %zu\n", What, Pos);
            std::abort();
        }
        Pos += Bytes[Pos + 4];
    }
}

} // namespace

// Input: chunks, each led by a control byte. 0x80 set: the clock moves (Control & 0x7F) * 20 ms;
// clear: Control raw bytes arrive as one read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    TManualEnvironment Environment;
    TSimulator Simulator(Board, Environment);
    TClientSession Session(Simulator, 1);
    TByteArray Out;
    size_t Pos = 0;
    bool Framed = true;
    while (Pos < Size && Framed) {
        const uint8_t Control = Data[Pos++];
        if ((Control & 0x80) != 0) {
            Environment.Advance(std::chrono::milliseconds((Control & 0x7F) * 20));
            continue;
        }
        const size_t Len = std::min<size_t>(Control, Size - Pos);
        Framed = Session.Feed(std::span<const uint8_t>(Data + Pos, Len), Out);
        Pos += Len;
    }
    // Whatever was started runs out, as it would on a live daemon.
    Environment.Advance(std::chrono::minutes(10));
    ExpectWholePackets(Out, "reply");
    for (const TByteArray& Callback : Environment.Callbacks) {
        ExpectWholePackets(Callback, "callback");
        if (Callback.size() != Callback[4]) {
            std::fprintf(stderr, "callback of %zu bytes carries length %u\n", Callback.size(), Callback[4]);
            std::abort();
        }
    }
    return 0;
}
