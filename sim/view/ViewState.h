#pragma once

#include <array>
#include <string>

// What the lamp panel shows, kept up to date from vexasim's watch stream: the answer to `watch`
// sets it all, each event line after it changes one thing.
struct TViewState {
    bool Connected = false;
    std::array<bool, 4> Sockets{}; // A..D, true = on
    std::array<bool, 16> Lines{};  // a0..a7, b0..b7, true = driven high
    int Clients = 0;
    std::string LastPress; // such as "C On, held 301 ms"

    // Takes the answer line to `watch` ("ok {json}"); false for anything else.
    bool ApplySnapshot(const std::string& Answer);
    // Takes one event line; false for a line that is not one. Kinds it does not know are skipped.
    bool ApplyEvent(const std::string& Line);
    // Forgets the simulator's state: nothing is known while not connected.
    void Disconnect();
};

// Index into TViewState::Lines of a line name such as "b1"; -1 for anything else.
int LineIndex(const std::string& Name);
