/*
 * Sets up a fresh connection, device, peer and log for each test, with both connection handlers
 * writing to the log. Tests call ConnectToPeer first, then drive the device on one side and the
 * returned client on the other, and wait on the log for handler calls.
 */
#pragma once

// A connection with a Vexa device, a scripted daemon, and a log of every handler call.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/devices/KippelVexa.h>

#include "tests/support/Deadline.h"
#include "tests/support/EventLog.h"
#include "tests/support/MessageOf.h"
#include "tests/support/ScriptedPeer.h"

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline int64_t MsSince(Clock::time_point Start)
{
    // The cast truncates: 699.9 ms counts as 699, so lower bounds in tests need some slack.
    return std::chrono::duration_cast<milliseconds>(Clock::now() - Start).count();
}

template <typename Pred>
bool Eventually(Pred&& Condition, int TimeoutMs = 5000)
{
    return WaitUntil(std::forward<Pred>(Condition), milliseconds(TimeoutMs), milliseconds(5));
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        IPCon = std::make_unique<deviceaccess::TIPConnection>();
        IO = std::make_unique<deviceaccess::TKippelVexa>("b6E", *IPCon);
        IPCon->OnConnected([this](deviceaccess::TIPConnection*, uint8_t Reason) { Log.Add("connected " + std::to_string(Reason)); });
        IPCon->OnDisconnected(
            [this](deviceaccess::TIPConnection*, uint8_t Reason) { Log.Add("disconnected " + std::to_string(Reason)); });
    }

    void TearDown() override
    {
        // The device was built on a reference to the connection, so it goes first; Log outlives
        // both because the handlers write to it.
        IO.reset();
        IPCon.reset();
    }

    // Connects and accepts on the peer side.
    std::unique_ptr<TPeerClient> ConnectToPeer()
    {
        IPCon->Connect("127.0.0.1", Peer.Port());
        // Connect can return before this accept, because the kernel completes the handshake for a
        // listening socket.
        auto Client = Peer.Accept();
        // Waiting here puts this entry in the log before the test goes on, so a reconnect is
        // awaited as the second "connected 0".
        EXPECT_TRUE(Log.WaitFor("connected 0"));
        return Client;
    }

    TScriptedPeer Peer;
    TEventLog Log;
    std::unique_ptr<deviceaccess::TIPConnection> IPCon;
    std::unique_ptr<deviceaccess::TKippelVexa> IO;
};
