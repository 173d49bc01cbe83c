#pragma once

// A connection with a Vexa device facing a scripted daemon that misbehaves, with automatic
// reconnection off unless a test wants it, and a check after each test that destroying the
// connection gave back every thread and descriptor it took.

#include <unistd.h>

#include <cstdio>
#include <future>

#include "tests/connection/ConnectionFixture.h"

// A response to Request with its header and the given payload, the length byte set to match.
inline TByteArray ResponseTo(const TByteArray& Request, const TByteArray& Payload, uint8_t ErrorCode = 0)
{
    TByteArray Response(Request.begin(), Request.begin() + 8);
    Response[4] = static_cast<uint8_t>(8 + Payload.size());
    Response[6] = static_cast<uint8_t>(Request[6] & 0xF0);
    Response[7] = static_cast<uint8_t>(ErrorCode << 6);
    Response.insert(Response.end(), Payload.begin(), Payload.end());
    return Response;
}

inline constexpr uint8_t VexaUID[4] = {0xB0, 0x84, 0, 0}; // "b6E"

inline TByteArray CallbackPacket(uint8_t CallbackID, const TByteArray& Payload)
{
    TByteArray Packet = {VexaUID[0], VexaUID[1], VexaUID[2], VexaUID[3], static_cast<uint8_t>(8 + Payload.size()), CallbackID, 0, 0};
    Packet.insert(Packet.end(), Payload.begin(), Payload.end());
    return Packet;
}

class Hostile : public ConnectionTest {
protected:
    void SetUp() override
    {
        // ThreadSanitizer starts a thread of its own with the first thread of the program.
        std::thread([] {}).join();
        Threads = ThreadCount();
        Descriptors = DescriptorCount();
        ConnectionTest::SetUp();
        IPCon->SetAutoReconnect(false);
        IPCon->SetTimeout(3000);
    }

    void TearDown() override
    {
        ConnectionTest::TearDown();
        EXPECT_TRUE(Eventually([&] { return ThreadCount() == Threads; })) << ThreadCount() << " threads, " << Threads << " before";
        EXPECT_EQ(DescriptorCount(), Descriptors);
    }

    // Runs Call on its own thread, as a program's thread waiting for a response would.
    template <typename F>
    auto Async(F&& Call)
    {
        return std::async(std::launch::async, std::forward<F>(Call));
    }

    int Threads = 0;
    int Descriptors = 0;
};
