#include "mqtt/BoardWorker.h"

#include <pthread.h>

#include <chrono>

#include "mqtt/BrokerCondition.h"
#include "mqtt/Topics.h"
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

// While the board cannot be had: how soon the worker tries again by itself, unless a reconnection
// wakes it sooner.
constexpr milliseconds RETRY_INTERVAL{1000};
// While it can: how long the worker may stay idle before it asks the board whether it is there.
constexpr milliseconds IDENTITY_INTERVAL{30000};
std::string Describe(char Socket, int32_t State)
{
    return "socket " + SocketName(Socket) + " " + (State != 0 ? PAYLOAD_ON : PAYLOAD_OFF);
}

std::string VersionText(const TVersionNumber& Version)
{
    return std::to_string(Version[0]) + "." + std::to_string(Version[1]) + "." + std::to_string(Version[2]);
}

} // namespace

TBoardWorker::TBoardWorker(const TBoardAddress& Address_, IBoardEvents& Events_)
    : Address(Address_), Events(Events_), DaemonName(Address_.Host + ":" + std::to_string(Address_.Port)),
      IO(Address_.UID, IPCon), Lines(IO, Address_, BoardLockWait(IPCon.GetTimeout()))
{
    // Every request is confirmed by the board, so that a state is only published for a press
    // that reached it.
    IO.SetResponseExpectedAll(true);
    IPCon.OnConnected([this](TIPConnection*, uint8_t) { ConnectionMade(); });
    IPCon.OnDisconnected([this](TIPConnection*, uint8_t Reason) { ConnectionLost(Reason); });
    IPCon.OnEnumerate([this](TIPConnection*, const std::string& UID, const std::string&, char, const TVersionNumber&,
                             const TVersionNumber&, uint16_t, uint8_t Type) { Enumerated(UID, Type); });
}

TBoardWorker::~TBoardWorker()
{
    Stop();
}

void TBoardWorker::Start()
{
    Thread = std::thread([this] { Run(); });
    // For top -H and a debugger; the connection's threads, which this one starts, inherit it.
    pthread_setname_np(Thread.native_handle(), "plonder-board");
}

bool TBoardWorker::Ready() const
{
    return State == EState::Online || State == EState::Checking || State == EState::Pressing;
}

void TBoardWorker::Submit(char Socket, int32_t State_, const std::string& Source,
                          std::chrono::steady_clock::time_point Received)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (!Ready()) {
        const bool Stopping = Stopped() || State == EState::PressingThenStop;
        LogWarning("dropped " + Describe(Socket, State_) + " from " + Source + ": " +
                   (Stopping ? "stopping" : "the board cannot be reached"));
        return;
    }
    auto& Slot = Waiting[static_cast<size_t>(Socket - 'a')];
    if (!Slot) {
        Order.push_back(Socket);
    }
    Slot = State_;
    WaitingSince[static_cast<size_t>(Socket - 'a')] = Received;
    Wake.notify_all();
}

void TBoardWorker::DropCommands(const std::string& Why)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    DropWaiting(Why);
}

void TBoardWorker::StopPresses()
{
    std::unique_lock<std::mutex> Lock(Mutex);
    if (!Stopped() && State != EState::PressingThenStop) {
        DropWaiting("stopping");
        // The thread looks at the state, under this lock, before it takes a command.
        State = State == EState::Pressing || State == EState::PressingLost ? EState::PressingThenStop
                                                                             : EState::Stopping;
        Wake.notify_all();
    }
    Wake.wait(Lock, [this] { return State != EState::PressingThenStop; });
}

void TBoardWorker::Stop()
{
    StopPresses();
    // Unlocked: Close waits for the connection's callback thread, whose handlers take Mutex. The
    // call the thread is in ends at once, and every later one fails at once, so no stop can come
    // between the thread's look at the state and its next call and be missed.
    IPCon.Close();
    if (Thread.joinable()) {
        Thread.join();
    }
}

template <typename F> void TBoardWorker::Tell(F&& Call)
{
    if (!Stopped()) {
        Call();
    }
}

void TBoardWorker::Run()
{
    std::unique_lock<std::mutex> Lock(Mutex);
    while (!Stopped()) {
        if (State == EState::Offline) {
            Wake.wait_for(Lock, RETRY_INTERVAL, [this] { return State != EState::Offline; });
            if (State == EState::Offline) {
                State = EState::Due;
            }
            continue;
        }
        if (State == EState::Due) {
            if (Announced) {
                Announced = false;
                Tell([this] { Events.BoardAvailable(false, TBoardVersions{}); });
            }
            State = EState::Connecting;
            AttemptWhileGone = Gone;
            Lock.unlock();
            std::string Why;
            const bool Done = BecomeReady(Why);
            Lock.lock();
            if (Stopped()) {
                break;
            }
            if (Done && State != EState::Overtaken) {
                State = EState::Online;
                Gone = false;
                std::string Back;
                if (EverOnline || Attempts > 1) {
                    Back = std::string(EverOnline ? " again after " : " after ") +
                           TBrokerCondition::Duration(std::chrono::steady_clock::now() - *OfflineSince) + ", " +
                           std::to_string(Attempts) + (Attempts == 1 ? " attempt" : " attempts");
                }
                LastProblem.clear();
                OfflineSince.reset();
                EverOnline = true;
                if (Back.empty()) {
                    LogInfo("board " + Address.UID + " at " + DaemonName + " set up; online");
                } else {
                    LogNotice("board " + Address.UID + " at " + DaemonName + " set up; online" + Back);
                }
                Tell([this] { Events.BoardAvailable(true, Versions); });
                Announced = true;
            } else {
                if (!Done && !Why.empty()) {
                    NoteProblem(Why);
                }
                if (!EverTold) {
                    // The first attempt's outcome is told either way, so that the bridge knows the board.
                    Tell([this] { Events.BoardAvailable(false, TBoardVersions{}); });
                }
                State = State == EState::ConnectingWoken ? EState::Due : EState::Offline;
            }
            EverTold = true;
            continue;
        }
        if (State == EState::Online && !Order.empty()) {
            const char Socket = Order.front();
            Order.pop_front();
            const int32_t Pressed = *Waiting[static_cast<size_t>(Socket - 'a')];
            Waiting[static_cast<size_t>(Socket - 'a')].reset();
            const auto Age = std::chrono::steady_clock::now() - WaitingSince[static_cast<size_t>(Socket - 'a')];
            if (Age > COMMAND_AGE_LIMIT) {
                LogWarning("dropped " + Describe(Socket, Pressed) + ": it came " + TBrokerCondition::Duration(Age) +
                           " ago, more than " + std::to_string(COMMAND_AGE_LIMIT.count()) + " s");
                continue;
            }
            State = EState::Pressing;
            Lock.unlock();
            Press(Socket, Pressed);
            Lock.lock();
            State = State == EState::PressingThenStop ? EState::Stopping
                    : State == EState::PressingLost   ? EState::Due
                                                      : EState::Online;
            Wake.notify_all();
            continue;
        }
        if (State == EState::Online &&
            !Wake.wait_for(Lock, IDENTITY_INTERVAL, [this] { return State != EState::Online || !Order.empty(); })) {
            State = EState::Checking;
            Lock.unlock();
            std::string Why;
            const bool Answered = CheckIdentity(Why);
            Lock.lock();
            if (Stopped()) {
                break;
            }
            if (State == EState::Overtaken) {
                // A loss came meanwhile, and was told.
                State = EState::Due;
            } else {
                State = EState::Online;
                if (!Answered) {
                    Lost(Why);
                }
            }
        }
    }
    State = EState::Ended;
}

void TBoardWorker::Press(char Socket, int32_t State_)
{
    const auto Told = [this](auto&& Call) {
        std::lock_guard<std::mutex> Lock(Mutex);
        Tell(Call);
    };
    // The press looks at the board first: whatever an earlier press of this or another program
    // left held is released before it, or it presses nothing.
    try {
        Lines.Press(Socket, State_);
        LogInfo(Describe(Socket, State_) + ": pressed");
        Told([&] { Events.Pressed(Socket, State_); });
    } catch (const EBoardBusyException& Error) {
        // Nothing was sent, and the board is as it was: only this command is lost.
        LogError(Describe(Socket, State_) + " failed: " + Error.what() + "; nothing was sent");
        Told([&] { Events.PressFailed(Socket, State_); });
    } catch (const EBoardLockException& Error) {
        LogError(Describe(Socket, State_) + " failed: " + Error.what() + "; nothing was sent");
        Told([&] { Events.PressFailed(Socket, State_); });
    } catch (const EPressCutShortException& Error) {
        LogError(Describe(Socket, State_) + " failed: " + Error.what() +
                 "; it may have reached the board, the socket's state is unknown");
        std::lock_guard<std::mutex> Lock(Mutex);
        Tell([&] { Events.PressUncertain(Socket, State_); });
        // The board is asked who it is and looked at again before the next press.
        Lost("the press failed");
    } catch (const std::exception& Error) {
        LogError(Describe(Socket, State_) + " failed: " + Error.what() + "; nothing was pressed");
        std::lock_guard<std::mutex> Lock(Mutex);
        Tell([&] { Events.PressFailed(Socket, State_); });
        Lost("the press failed");
    }
}

bool TBoardWorker::BecomeReady(std::string& Why)
{
    // From the first look after the loss, whoever makes the attempts: an outage that the library's
    // automatic reconnection ends is told with its whole length.
    if (!OfflineSince) {
        OfflineSince = std::chrono::steady_clock::now();
        Attempts = 0;
    }
    ++Attempts;
    TBoardIdentity Identity;
    if (!MakeBoardReady(IPCon, IO, Lines, Address, Why, &Identity)) {
        // Nothing in Why: the library's automatic reconnection is at work, and its connected
        // notice wakes the worker.
        if (!Why.empty()) {
            Why += "; offline";
        }
        return false;
    }
    Versions = TBoardVersions{VersionText(Identity.Hardware), VersionText(Identity.Firmware)};
    return true;
}

bool TBoardWorker::CheckIdentity(std::string& Why)
{
    TBoardIdentity Identity;
    if (!CheckBoardIdentity(IO, Address, Why, &Identity)) {
        return false;
    }
    Versions = TBoardVersions{VersionText(Identity.Hardware), VersionText(Identity.Firmware)};
    return true;
}

void TBoardWorker::Lost(const std::string& Why)
{
    const bool WasReady = Ready();
    switch (State) {
    case EState::Online:
        State = EState::Due;
        break;
    case EState::Checking:
    case EState::Connecting:
    case EState::ConnectingWoken:
        State = EState::Overtaken;
        break;
    case EState::Pressing:
        State = EState::PressingLost;
        break;
    default:
        break;
    }
    if (WasReady) {
        if (!Why.empty()) {
            LogError(Why + "; offline");
            // The attempts that follow do not tell the same again.
            LastProblem = Why + "; offline";
        }
        DropWaiting("the board cannot be reached");
    }
    Wake.notify_all();
}

void TBoardWorker::Woken()
{
    if (State == EState::Offline) {
        State = EState::Due;
    } else if (State == EState::Connecting) {
        State = EState::ConnectingWoken;
    }
    Wake.notify_all();
}

void TBoardWorker::DropWaiting(const std::string& Why)
{
    for (const char Socket : Order) {
        LogWarning("dropped " + Describe(Socket, *Waiting[static_cast<size_t>(Socket - 'a')]) + ": " + Why);
        Waiting[static_cast<size_t>(Socket - 'a')].reset();
    }
    Order.clear();
}

void TBoardWorker::NoteProblem(const std::string& Text)
{
    if (Gone || AttemptWhileGone) {
        return;
    }
    // A board that stays away is reported once, not at every retry.
    if (Text != LastProblem) {
        LogError(Text);
        LastProblem = Text;
    }
}

void TBoardWorker::Enumerated(const std::string& UID, uint8_t Type)
{
    try {
        if (TDevice::UIDFromText(UID) != TDevice::UIDFromText(Address.UID)) {
            return;
        }
    } catch (const std::exception&) {
        return;
    }
    std::lock_guard<std::mutex> Lock(Mutex);
    if (Type == IPCON_ENUMERATION_TYPE_DISCONNECTED) {
        if (!Gone && !Stopped()) {
            LogError("the device daemon at " + DaemonName + " says board " + Address.UID +
                     " is gone (unplugged?); offline");
        }
        Gone = true;
        Lost("");
    } else if (Type == IPCON_ENUMERATION_TYPE_CONNECTED) {
        // Back once the identity check and the look confirm it; at once, not at the next retry.
        Gone = false;
        Woken();
    }
}

void TBoardWorker::ConnectionMade()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    Woken();
}

void TBoardWorker::ConnectionLost(uint8_t Reason)
{
    if (Reason == IPCON_DISCONNECT_REASON_REQUEST) {
        return;
    }
    std::lock_guard<std::mutex> Lock(Mutex);
    Gone = false;
    Lost(Ready() ? "lost the device daemon at " + DaemonName : "");
}
