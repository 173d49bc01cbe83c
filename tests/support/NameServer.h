#pragma once

// A name server of the test's own: a UDP socket on 127.0.0.1:53 of the test's private network
// (tests/support/PrivateNetwork.h), named by a resolv.conf mounted over the system's in the test
// program's own mount namespace (tests/support/TestNamespace.h), so that the test program and
// every process it starts afterwards ask it. It answers each A query for its one name with
// 127.0.0.1 after a delay, or never; the other queries for the name get an empty answer, and those
// for any other name "no such name", after the same delay.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/ScratchDirectory.h"

class TScriptedNameServer {
public:
    // Delay: how long after a query its answer goes out; nothing: none ever does. The resolver
    // waits up to 30 s (its longest time-out) for one try, so a program's own bound ends the wait
    // first.
    TScriptedNameServer(std::string Name, std::optional<std::chrono::milliseconds> Delay);
    ~TScriptedNameServer();
    TScriptedNameServer(const TScriptedNameServer&) = delete;
    TScriptedNameServer& operator=(const TScriptedNameServer&) = delete;

    // "" once in place (mounted, bound, answering), else what failed.
    std::string Start();
    // The A queries for the name so far.
    size_t Queries() const { return NameQueries.load(); }

private:
    void Serve();

    const std::string Name;
    const std::optional<std::chrono::milliseconds> Delay;
    TScratchDirectory Scratch{"nameserver"};
    bool Mounted = false;
    int Fd = -1;
    int WakeFd = -1;
    std::atomic<size_t> NameQueries{0};
    std::thread Thread;
};
