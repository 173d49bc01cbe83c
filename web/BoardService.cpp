#include "web/BoardService.h"

#include <pthread.h>

#include <future>

#include "notify/ServiceLog.h"
#include "press/BoardLock.h"
#include "press/BoardReady.h"
#include "press/PressErrors.h"

using deviceaccess::IPCON_DISCONNECT_REASON_REQUEST;
using deviceaccess::IPCON_ENUMERATION_TYPE_CONNECTED;
using deviceaccess::IPCON_ENUMERATION_TYPE_DISCONNECTED;
using deviceaccess::TDevice;
using deviceaccess::TIPConnection;
using deviceaccess::TVersionNumber;

namespace {

using std::chrono::milliseconds;

// While the board cannot be had: how soon the thread tries again by itself, unless a
// reconnection wakes it sooner.
constexpr milliseconds RETRY_INTERVAL{1000};
// While it can: how long the thread may stay idle before it asks the board whether it is there.
constexpr milliseconds IDENTITY_INTERVAL{30000};
// Presses waiting at most; a further one is answered Busy at once.
constexpr size_t QUEUE_LIMIT = 32;

const char* AnswerText(EPressAnswer Answer)
{
    switch (Answer) {
    case EPressAnswer::Done:
        return "done";
    case EPressAnswer::Busy:
        return "another program is pressing; nothing was pressed";
    case EPressAnswer::Unreachable:
        return "the daemon or board cannot be reached; nothing was pressed";
    case EPressAnswer::LineNotReady:
        return "the board keeps a line its set-up cannot free; nothing was pressed";
    case EPressAnswer::CutShort:
        break;
    }
    return "cut short; the socket's state is unknown";
}

} // namespace

TBoardService::TBoardService(const TBoardAddress& Address_, uint32_t TimeoutMs, std::function<void()> Changed_)
    : Address(Address_), DaemonName(Address_.Host + ":" + std::to_string(Address_.Port)), Changed(std::move(Changed_)),
      IO(Address_.UID, IPCon), Lines(IO, Address_, BoardLockWait(TimeoutMs))
{
    IPCon.SetTimeout(TimeoutMs);
    // A daemon's host that went away must not hold the press thread for the kernel's SYN retries.
    IPCon.SetConnectTimeout(TimeoutMs);
    // Every request is confirmed by the board, so that a press is only answered done once it
    // reached it.
    IO.SetResponseExpectedAll(true);
    IPCon.OnConnected([this](TIPConnection*, uint8_t) { ConnectionMade(); });
    IPCon.OnDisconnected([this](TIPConnection*, uint8_t Reason) { ConnectionLost(Reason); });
    IPCon.OnEnumerate([this](TIPConnection*, const std::string& UID, const std::string&, char, const TVersionNumber&,
                             const TVersionNumber&, uint16_t, uint8_t Type) { Enumerated(UID, Type); });
}

TBoardService::~TBoardService()
{
    Stop();
}

void TBoardService::Start()
{
    Thread = std::thread([this] { Run(); });
    // For top -H and a debugger; the connection's threads, which this one starts, inherit it.
    pthread_setname_np(Thread.native_handle(), "plonder-board");
}

std::string TBoardService::Describe(char Socket, int32_t State, const std::string& Source) const
{
    return std::string("socket ") + static_cast<char>(Socket - 'a' + 'A') + (State != 0 ? " on" : " off") + " (" +
           Source + ")";
}

void TBoardService::Submit(char Socket, int32_t State, const std::string& Source, TDone Done)
{
    std::optional<EPressAnswer> Refused;
    std::string Why;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (Stopping || !Ready) {
            Refused = EPressAnswer::Unreachable;
            Why = Stopping ? "stopping" : "the board cannot be reached";
        } else if (Queue.size() >= QUEUE_LIMIT) {
            Refused = EPressAnswer::Busy;
            Why = std::to_string(QUEUE_LIMIT) + " presses wait already";
        } else {
            Queue.push_back({Socket, State, Source, std::move(Done), std::chrono::steady_clock::now()});
            const size_t Index = RecordIndex(Socket);
            ++PressCount[Index];
            InProgress[Index] = TPressInProgress{State};
            Wake.notify_all();
        }
    }
    if (Refused) {
        LogWarning(Describe(Socket, State, Source) + ": " + AnswerText(*Refused) + " (" + Why + ")");
        Done(*Refused);
        return;
    }
    Changed();
}

EPressAnswer TBoardService::Press(char Socket, int32_t State, const std::string& Source)
{
    auto Promise = std::make_shared<std::promise<EPressAnswer>>();
    std::future<EPressAnswer> Answer = Promise->get_future();
    Submit(Socket, State, Source, [Promise](EPressAnswer Got) { Promise->set_value(Got); });
    return Answer.get();
}

TBoardView TBoardService::View() const
{
    std::lock_guard<std::mutex> Lock(Mutex);
    return TBoardView{Ready, Address.UID, Ready ? std::string() : Problem};
}

std::array<std::optional<TPressInProgress>, 4> TBoardService::Pressing() const
{
    std::lock_guard<std::mutex> Lock(Mutex);
    return InProgress;
}

std::deque<TBoardService::TQueued> TBoardService::TakeQueue()
{
    std::deque<TQueued> Taken;
    Taken.swap(Queue);
    return Taken;
}

void TBoardService::Answer(std::deque<TQueued> Dropped, const std::string& Why)
{
    for (const TQueued& Press : Dropped) {
        LogWarning("dropped " + Describe(Press.Socket, Press.State, Press.Source) + ": " + Why);
        Finish(Press, EPressAnswer::Unreachable);
    }
}

void TBoardService::Finish(const TQueued& Press, EPressAnswer Answer)
{
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        const size_t Index = RecordIndex(Press.Socket);
        if (PressCount[Index] > 0 && --PressCount[Index] == 0) {
            InProgress[Index].reset();
        }
    }
    Changed();
    Press.Done(Answer);
}

void TBoardService::StopPresses()
{
    std::deque<TQueued> Dropped;
    {
        std::unique_lock<std::mutex> Lock(Mutex);
        if (!Stopping) {
            Stopping = true;
            Dropped = TakeQueue();
            Wake.notify_all();
        }
    }
    Answer(std::move(Dropped), "stopping");
    std::unique_lock<std::mutex> Lock(Mutex);
    Wake.wait(Lock, [this] { return Activity != EActivity::Pressing; });
}

void TBoardService::Stop()
{
    StopPresses();
    // Unlocked: Close waits for the connection's callback thread, whose handlers take Mutex. The
    // call the thread is in ends at once, and every later one fails at once, so no stop can come
    // between the thread's look at Stopping and its next call and be missed.
    IPCon.Close();
    if (Thread.joinable()) {
        Thread.join();
    }
}

void TBoardService::Run()
{
    std::unique_lock<std::mutex> Lock(Mutex);
    while (!Stopping) {
        if (!Ready) {
            Reconnected = false;
            Lock.unlock();
            const bool Done = BecomeReady();
            Changed();
            Lock.lock();
            if (!Done) {
                Wake.wait_for(Lock, RETRY_INTERVAL, [this] { return Stopping || Reconnected; });
            }
            continue;
        }
        if (!Queue.empty()) {
            TQueued Next = std::move(Queue.front());
            Queue.pop_front();
            const auto Age = std::chrono::steady_clock::now() - Next.Since;
            if (Age > PRESS_AGE_LIMIT) {
                Lock.unlock();
                Answer({std::move(Next)}, "it waited " +
                                              std::to_string(std::chrono::duration_cast<milliseconds>(Age).count()) +
                                              " ms, more than " + std::to_string(PRESS_AGE_LIMIT.count()) + " s");
                Lock.lock();
                continue;
            }
            Activity = EActivity::Pressing;
            Lock.unlock();
            const EPressAnswer Got = PressOne(Next);
            Finish(Next, Got);
            Lock.lock();
            Activity = EActivity::Idle;
            Wake.notify_all();
            continue;
        }
        if (!Wake.wait_for(Lock, IDENTITY_INTERVAL, [this] { return Stopping || !Ready || !Queue.empty(); })) {
            Lock.unlock();
            std::string Why;
            if (!CheckBoardIdentity(IO, Address, Why)) {
                LoseBoard(Why);
            }
            Lock.lock();
        }
    }
}

EPressAnswer TBoardService::PressOne(const TQueued& Press)
{
    const std::string What = Describe(Press.Socket, Press.State, Press.Source);
    // The press looks at the board first: whatever an earlier press of this or another program
    // left held is released before it, or it presses nothing.
    try {
        Lines.Press(Press.Socket, Press.State);
        LogInfo(What + ": done");
        return EPressAnswer::Done;
    } catch (const EBoardBusyException& Error) {
        LogWarning(What + ": " + AnswerText(EPressAnswer::Busy) + " (" + Error.what() + ")");
        return EPressAnswer::Busy;
    } catch (const EBoardLockException& Error) {
        LogError(What + ": " + AnswerText(EPressAnswer::Unreachable) + " (" + Error.what() + ")");
        return EPressAnswer::Unreachable;
    } catch (const ELineNotReadyException& Error) {
        LogError(What + ": " + AnswerText(EPressAnswer::LineNotReady) + " (" + Error.what() + ")");
        LoseBoard(std::string("a line is not ready: ") + Error.what());
        return EPressAnswer::LineNotReady;
    } catch (const EPressCutShortException& Error) {
        LogError(What + ": " + AnswerText(EPressAnswer::CutShort) + " (" + Error.what() + ")");
        // The board is asked who it is and looked at again before the next press.
        LoseBoard("the press was cut short");
        return EPressAnswer::CutShort;
    } catch (const std::exception& Error) {
        LogError(What + ": " + AnswerText(EPressAnswer::Unreachable) + " (" + Error.what() + ")");
        LoseBoard("the press failed");
        return EPressAnswer::Unreachable;
    }
}

void TBoardService::SetProblem(const std::string& Text)
{
    bool Tell = false;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        Problem = Text;
        // A board that stays away is logged once, not at every retry; what a stop cut short is
        // not logged at all.
        Tell = !Stopping && !Gone && Text != LastLogged;
        if (Tell) {
            LastLogged = Text;
        }
    }
    if (Tell) {
        LogError(Text);
    }
}

bool TBoardService::BecomeReady()
{
    uint64_t Before = 0;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        Before = Losses;
    }
    std::string Why;
    if (!MakeBoardReady(IPCon, IO, Lines, Address, Why)) {
        // Nothing in Why: the library's automatic reconnection is at work, and its connected
        // notice wakes the thread.
        if (!Why.empty()) {
            SetProblem(Why);
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (Losses != Before || Stopping) {
            return false;
        }
        Ready = true;
        Gone = false;
        LastLogged.clear();
    }
    LogInfo("board " + Address.UID + " at " + DaemonName + " set up; reachable");
    return true;
}

void TBoardService::LoseBoard(const std::string& Why)
{
    std::deque<TQueued> Dropped;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (!Ready || Stopping) {
            return;
        }
        Ready = false;
        Problem = Why;
        LastLogged = Why;
        Dropped = TakeQueue();
    }
    LogError(Why + "; the board cannot be reached");
    Answer(std::move(Dropped), "the board cannot be reached");
    Changed();
}

void TBoardService::Enumerated(const std::string& UID, uint8_t Type)
{
    try {
        if (TDevice::UIDFromText(UID) != TDevice::UIDFromText(Address.UID)) {
            return;
        }
    } catch (const std::exception&) {
        return;
    }
    std::deque<TQueued> Dropped;
    bool Lost = false;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (Type == IPCON_ENUMERATION_TYPE_DISCONNECTED) {
            ++Losses;
            if (!Gone) {
                LogError("the device daemon at " + DaemonName + " says board " + Address.UID +
                         " is gone (unplugged?)");
            }
            Gone = true;
            Problem = "the device daemon says board " + Address.UID + " is gone";
            if (Ready) {
                Ready = false;
                Lost = true;
                Dropped = TakeQueue();
            }
        } else if (Type == IPCON_ENUMERATION_TYPE_CONNECTED) {
            // Back once the identity check and the look confirm it; at once, not at the next retry.
            Gone = false;
            Reconnected = true;
        }
        Wake.notify_all();
    }
    Answer(std::move(Dropped), "the board cannot be reached");
    if (Lost) {
        Changed();
    }
}

void TBoardService::ConnectionMade()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    Reconnected = true;
    Wake.notify_all();
}

void TBoardService::ConnectionLost(uint8_t Reason)
{
    if (Reason == IPCON_DISCONNECT_REASON_REQUEST) {
        return;
    }
    std::deque<TQueued> Dropped;
    bool Lost = false;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        ++Losses;
        Gone = false;
        Problem = "lost the device daemon at " + DaemonName;
        if (Ready) {
            Ready = false;
            Lost = true;
            Dropped = TakeQueue();
        }
        Wake.notify_all();
    }
    if (Lost) {
        LogError("lost the device daemon at " + DaemonName);
    }
    Answer(std::move(Dropped), "the board cannot be reached");
    if (Lost) {
        Changed();
    }
}
