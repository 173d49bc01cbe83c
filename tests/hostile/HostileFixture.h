#pragma once

// A connection with a Vexa device facing a scripted daemon that misbehaves, with automatic
// reconnection off unless a test wants it, and a check after each test that destroying the
// connection gave back every thread and descriptor it took.

#include <unistd.h>

#include <cstdio>
#include <future>

#include "tests/connection/ConnectionFixture.h"

class Hostile : public ConnectionTest {
protected:
    void SetUp() override
    {
        Threads = ThreadBaseline();
        Descriptors = DescriptorCount();
        ConnectionTest::SetUp();
        IPCon->SetAutoReconnect(false);
        IPCon->SetTimeout(3000);
    }

    void TearDown() override
    {
        ConnectionTest::TearDown();
        EXPECT_TRUE(Eventually([&] { return ThreadCount() == Threads; }))
            << ThreadCount() << " threads, " << Threads << " before";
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
