/*
 * Sends published lines to a list of sockets through asio without making the caller wait. Each
 * watcher has two buffers: Queue appends to Pending, and StartWrite swaps that into Writing for
 * one async write, whose handler calls StartWrite again until nothing is left. A read loop runs
 * beside it to notice when the peer goes. Drop ends a watcher, and handlers still outstanding then
 * find Open false and do nothing.
 */
#include "sim/Watchers.h"
#include "sim/CloseSocket.h"

#include <algorithm>
#include <array>
#include <iostream>

struct TWatchers::TWatcher {
    explicit TWatcher(asio::ip::tcp::socket Socket) : Socket(std::move(Socket)) {}
    asio::ip::tcp::socket Socket;
    std::string Pending;
    // Handed to asio by address, so it must stay untouched until the write's handler runs; text
    // arriving meanwhile collects in Pending.
    std::string Writing;
    bool WriteInFlight = false;
    bool Open = true;
    std::array<char, 512> Discard{};
};

void TWatchers::Add(asio::ip::tcp::socket Socket, std::string First)
{
    auto Watcher = std::make_shared<TWatcher>(std::move(Socket));
    Watchers.push_back(Watcher);
    Queue(Watcher, First);
    StartRead(Watcher);
}

void TWatchers::Publish(const nlohmann::json& Event)
{
    if (Watchers.empty()) {
        return;
    }
    const std::string Line = Event.dump() + "\n";
    // Copy first: a watcher that overflows leaves the list while we walk it.
    const auto Snapshot = Watchers;
    for (const auto& Watcher : Snapshot) {
        Queue(Watcher, Line);
    }
}

void TWatchers::Stop()
{
    // Walks a copy, because Drop erases from Watchers.
    for (const auto& Watcher : std::vector(Watchers)) {
        Drop(Watcher, false);
    }
}

void TWatchers::Queue(const PWatcher& Watcher, const std::string& Text)
{
    if (!Watcher->Open) {
        return;
    }
    // Text being written still counts. With 1,000,000 bytes in Writing and 40,000 in Pending, a
    // 10,000-byte line would make 1,050,000, above the 1,048,576 allowed, so the watcher goes.
    if (Watcher->Pending.size() + Watcher->Writing.size() + Text.size() > MAX_PENDING) {
        std::cerr << "vexasim: dropped a watcher: it does not read what it is sent" << std::endl;
        Drop(Watcher, true);
        return;
    }
    Watcher->Pending += Text;
    StartWrite(Watcher);
}

void TWatchers::StartWrite(const PWatcher& Watcher)
{
    if (!Watcher->Open || Watcher->WriteInFlight || Watcher->Pending.empty()) {
        return;
    }
    std::swap(Watcher->Writing, Watcher->Pending);
    Watcher->Pending.clear();
    Watcher->WriteInFlight = true;
    asio::async_write(Watcher->Socket, asio::buffer(Watcher->Writing),
                      [this, Watcher](const asio::error_code& Error, size_t) {
                          Watcher->WriteInFlight = false;
                          Watcher->Writing.clear();
                          // Drop has already taken this watcher off the list; the captured pointer
                          // keeps its socket and buffers alive until here.
                          if (!Watcher->Open) {
                              return;
                          }
                          if (Error) {
                              Drop(Watcher, false);
                              return;
                          }
                          StartWrite(Watcher);
                      });
}

// A watcher has nothing more to say; reading only tells us when it goes.
void TWatchers::StartRead(const PWatcher& Watcher)
{
    Watcher->Socket.async_read_some(asio::buffer(Watcher->Discard),
                                    [this, Watcher](const asio::error_code& Error, size_t) {
                                        if (!Watcher->Open) {
                                            return;
                                        }
                                        if (Error) {
                                            Drop(Watcher, false);
                                            return;
                                        }
                                        StartRead(Watcher);
                                    });
}

void TWatchers::Drop(const PWatcher& Watcher, bool Reset)
{
    if (!Watcher->Open) {
        return;
    }
    Watcher->Open = false;
    CloseSocket(Watcher->Socket, Reset);
    // Watcher must refer to a pointer held outside this vector, since remove shifts the elements;
    // callers pass a local, a copy's element or a handler's capture.
    Watchers.erase(std::remove(Watchers.begin(), Watchers.end(), Watcher), Watchers.end());
}
