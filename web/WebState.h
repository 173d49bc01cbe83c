#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "press/BoardRecord.h"

// What the page, the API and the event stream show: one view of the board and its four sockets,
// made by the service from the board's record (press/BoardRecord.h), its own connection to the
// board, the presses it is making and the timers. Every open page is sent the whole of it.

// Whether the board can be pressed: the daemon connected, the board answered its identity check
// and its six lines were found ready. Problem says why not, in words, when it cannot.
struct TBoardView {
    bool Reachable = false;
    std::string UID;
    std::string Problem;

    bool operator==(const TBoardView&) const = default;
};

// A press the service is making now, for every page to show as in progress.
struct TPressInProgress {
    int32_t Action = 0;

    bool operator==(const TPressInProgress&) const = default;
};

// One socket: the record's state and last press, and the service's own timer and press.
struct TSocketView {
    TSocketRecord Record;
    // The on-timer's end, in ms since the epoch: an Off is due then.
    std::optional<int64_t> UntilMs;
    // The timer's Off is due and was not yet made (the daemon or board cannot be reached): it is
    // tried again until it is done.
    bool Overdue = false;
    std::optional<TPressInProgress> Pressing;

    bool operator==(const TSocketView&) const = default;
};

struct TWebState {
    TBoardView Board;
    // Sockets A to D (RecordIndex).
    std::array<TSocketView, 4> Sockets;
    // False while the record cannot be read: every state is then unknown.
    bool RecordReadable = true;

    bool operator==(const TWebState&) const = default;
};
