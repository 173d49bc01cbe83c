#include "web/StateFeed.h"

#include <optional>

#include "press/BoardLock.h"
#include "web/HttpServer.h"
#include "web/StateJson.h"

namespace {

// How long the read after a press waits for another program's press.
constexpr std::chrono::milliseconds RECORD_WAIT{200};

} // namespace

TStateFeed::TStateFeed(TBoardService& Board_, TTimers& Timers_, const TBoardAddress& Address)
    : Board(Board_), Timers(Timers_), LockPath(BoardLockPath(Address.Host, Address.Port, Address.UID))
{
}

void TStateFeed::Attach(THttpServer& Server_)
{
    Server = &Server_;
}

void TStateFeed::RecordChanged(const TBoardRecord& Changed_)
{
    Keep(&Changed_);
}

void TStateFeed::ReadRecordNow()
{
    Keep(nullptr);
}

void TStateFeed::Keep(const TBoardRecord* WatchRead)
{
    // The read here is the newer one: the watch's may have been made before a press whose end a
    // request has read since, and would put the socket's state back until the watch's next read.
    std::optional<TBoardRecord> Now;
    bool Readable = true;
    try {
        Now = ReadBoardRecord(LockPath, RECORD_WAIT).Record;
    } catch (const EBoardRecordException&) {
        // The watch reads a record that cannot be read as every socket unknown; whether it could
        // be read, the page says too.
        Now = WatchRead != nullptr ? *WatchRead : TBoardRecord{};
        Readable = false;
    } catch (const std::exception&) {
        // Busy or a lock that cannot be used: the record itself is not known to be bad. The
        // watch's read stands; without one, the watch tells what is wrong and reads it again at
        // its next change.
        if (WatchRead != nullptr) {
            Now = *WatchRead;
        }
    }
    if (Now) {
        std::lock_guard<std::mutex> Lock(RecordMutex);
        Record = *Now;
        RecordReadable = Readable;
    }
    Changed();
}

void TStateFeed::Changed()
{
    if (Server == nullptr || UpdatePosted.exchange(true)) {
        return;
    }
    Server->Post([this] {
        UpdatePosted.store(false);
        Update();
    });
}

const TWebState& TStateFeed::State()
{
    TWebState Now;
    {
        std::lock_guard<std::mutex> Lock(RecordMutex);
        for (size_t i = 0; i < Now.Sockets.size(); ++i) {
            Now.Sockets[i].Record = Record.Sockets[i];
        }
        Now.RecordReadable = RecordReadable;
    }
    Now.Board = Board.View();
    const auto Pressing = Board.Pressing();
    const auto Views = Timers.View();
    for (size_t i = 0; i < Now.Sockets.size(); ++i) {
        Now.Sockets[i].Pressing = Pressing[i];
        Now.Sockets[i].UntilMs = Views[i].UntilMs;
        Now.Sockets[i].Overdue = Views[i].Overdue;
    }
    Last = std::move(Now);
    return Last;
}

std::string TStateFeed::Event()
{
    return "event: state\ndata: " + JsonText(StateJson(State())) + "\n\n";
}

void TStateFeed::Update()
{
    const std::string Text = Event();
    if (Sent && Last == LastSent) {
        return;
    }
    LastSent = Last;
    Sent = true;
    Server->Broadcast(std::make_shared<const std::string>(Text));
}
