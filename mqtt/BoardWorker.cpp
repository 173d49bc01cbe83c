#include "mqtt/BoardWorker.h"

#include <chrono>

#include "mqtt/BrokerCondition.h"
#include "mqtt/Log.h"
#include "mqtt/Topics.h"
#include "press/BoardLock.h"
#include "press/PressErrors.h"

using deviceaccess::EAlreadyConnectedException;
using deviceaccess::IPCON_CONNECTION_STATE_DISCONNECTED;
using deviceaccess::IPCON_CONNECTION_STATE_PENDING;
using deviceaccess::IPCON_DISCONNECT_REASON_REQUEST;
using deviceaccess::IPCON_ENUMERATION_TYPE_CONNECTED;
using deviceaccess::IPCON_ENUMERATION_TYPE_DISCONNECTED;
using deviceaccess::KIPPEL_VEXA_DEVICE_IDENTIFIER;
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
// How long Stop waits for a connect or request in progress before it leaves the thread to it:
// enough for a daemon that answers, well short of a connect's bound or a request's time-out.
constexpr milliseconds BLOCKED_GRACE{200};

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
    if (!Stop()) {
        // Only when the process did not end first: the connect or request ends within its bound.
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            Parked = false;
            Wake.notify_all();
        }
        Thread.join();
        CloseConnection();
    }
}

void TBoardWorker::Start()
{
    Thread = std::thread([this] { Run(); });
}

void TBoardWorker::Submit(char Socket, int32_t State, const std::string& Source,
                          std::chrono::steady_clock::time_point Received)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (Stopping || !Ready) {
        LogWarning("dropped " + Describe(Socket, State) + " from " + Source + ": " +
                (Stopping ? "stopping" : "the board cannot be reached"));
        return;
    }
    auto& Slot = Waiting[static_cast<size_t>(Socket - 'a')];
    if (!Slot) {
        Order.push_back(Socket);
    }
    Slot = State;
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
    if (!Stopping) {
        Stopping = true;
        DropWaiting("stopping");
        Wake.notify_all();
    }
    // The thread looks at Stopping, under this lock, before it takes a command.
    Wake.wait(Lock, [this] { return Activity != EActivity::Pressing; });
}

bool TBoardWorker::Stop()
{
    StopPresses();
    {
        std::lock_guard<std::mutex> Lock(EventsMutex);
        EventsEnded = true;
    }
    {
        std::unique_lock<std::mutex> Lock(Mutex);
        if (!Thread.joinable()) {
            return true;
        }
        // An idle thread ends at once; one in a call to a daemon that answers is given a moment.
        Wake.wait(Lock, [this] { return Activity == EActivity::Ended || Activity == EActivity::Blocked; });
        if (!Wake.wait_for(Lock, BLOCKED_GRACE, [this] { return Activity == EActivity::Ended; })) {
            Parked = true;
            return false;
        }
        // Left by an earlier Stop, it may have ended meanwhile and waits at its end.
        Parked = false;
        Wake.notify_all();
    }
    Thread.join();
    CloseConnection();
    return true;
}

void TBoardWorker::CloseConnection()
{
    IPCon.EnsureDisconnected();
}

template <typename F> void TBoardWorker::Tell(F&& Call)
{
    std::lock_guard<std::mutex> Lock(EventsMutex);
    if (!EventsEnded) {
        Call();
    }
}

bool TBoardWorker::BeginBlocking()
{
    if (Stopping) {
        return false;
    }
    Activity = EActivity::Blocked;
    return true;
}

void TBoardWorker::EndBlocking()
{
    Activity = EActivity::Idle;
    Wake.notify_all();
}

void TBoardWorker::Run()
{
    bool Announced = false;
    std::unique_lock<std::mutex> Lock(Mutex);
    while (!Stopping) {
        if (!Ready) {
            if (Announced) {
                Announced = false;
                Lock.unlock();
                Tell([this] { Events.BoardAvailable(false, TBoardVersions{}); });
                Lock.lock();
                continue;
            }
            Reconnected = false;
            if (!BeginBlocking()) {
                break;
            }
            Lock.unlock();
            const bool Done = BecomeReady();
            if (Done) {
                Tell([this] { Events.BoardAvailable(true, Versions); });
                Announced = true;
            } else if (!EverTold) {
                // The first attempt's outcome is told either way, so that the bridge knows the board.
                Tell([this] { Events.BoardAvailable(false, TBoardVersions{}); });
            }
            EverTold = true;
            Lock.lock();
            EndBlocking();
            if (!Done) {
                Wake.wait_for(Lock, RETRY_INTERVAL, [this] { return Stopping || Reconnected; });
            }
            continue;
        }
        if (!Order.empty()) {
            const char Socket = Order.front();
            Order.pop_front();
            const int32_t State = *Waiting[static_cast<size_t>(Socket - 'a')];
            Waiting[static_cast<size_t>(Socket - 'a')].reset();
            const auto Age = std::chrono::steady_clock::now() - WaitingSince[static_cast<size_t>(Socket - 'a')];
            if (Age > COMMAND_AGE_LIMIT) {
                LogWarning("dropped " + Describe(Socket, State) + ": it came " + TBrokerCondition::Duration(Age) +
                           " ago, more than " + std::to_string(COMMAND_AGE_LIMIT.count()) + " s");
                continue;
            }
            Activity = EActivity::Pressing;
            Lock.unlock();
            Press(Socket, State);
            Lock.lock();
            Activity = EActivity::Idle;
            Wake.notify_all();
            continue;
        }
        if (!Wake.wait_for(Lock, IDENTITY_INTERVAL, [this] { return Stopping || !Ready || !Order.empty(); })) {
            if (!BeginBlocking()) {
                break;
            }
            Lock.unlock();
            std::string Why;
            if (!CheckIdentity(Why)) {
                LoseBoard(Why);
            }
            Lock.lock();
            EndBlocking();
        }
    }
    Activity = EActivity::Ended;
    Wake.notify_all();
    // A thread that Stop left running does not end by itself: the process ends first, and a
    // thread that ended without being joined would be reported at the exit (ThreadSanitizer).
    Wake.wait(Lock, [this] { return !Parked; });
}

void TBoardWorker::Press(char Socket, int32_t State)
{
    // The press looks at the board first: whatever an earlier press of this or another program
    // left held is released before it, or it presses nothing.
    try {
        Lines.Press(Socket, State);
        LogInfo(Describe(Socket, State) + ": pressed");
        Tell([&] { Events.Pressed(Socket, State); });
    } catch (const EBoardBusyException& Error) {
        // Nothing was sent, and the board is as it was: only this command is lost.
        LogError(Describe(Socket, State) + " failed: " + Error.what() + "; nothing was sent");
        Tell([&] { Events.PressFailed(Socket, State); });
    } catch (const EBoardLockException& Error) {
        LogError(Describe(Socket, State) + " failed: " + Error.what() + "; nothing was sent");
        Tell([&] { Events.PressFailed(Socket, State); });
    } catch (const EPressCutShortException& Error) {
        LogError(Describe(Socket, State) + " failed: " + Error.what() +
                 "; it may have reached the board, the socket's state is unknown");
        Tell([&] { Events.PressUncertain(Socket, State); });
        // The board is asked who it is and looked at again before the next press.
        LoseBoard("the press failed");
    } catch (const std::exception& Error) {
        LogError(Describe(Socket, State) + " failed: " + Error.what() + "; nothing was pressed");
        Tell([&] { Events.PressFailed(Socket, State); });
        LoseBoard("the press failed");
    }
}

bool TBoardWorker::BecomeReady()
{
    uint64_t Before = 0;
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        Before = Losses;
        AttemptWhileGone = Gone;
    }
    // From the first look after the loss, whoever makes the attempts: an outage that the library's
    // automatic reconnection ends is told with its whole length.
    if (!OfflineSince) {
        OfflineSince = std::chrono::steady_clock::now();
        Attempts = 0;
    }
    ++Attempts;
    const uint8_t State = IPCon.GetConnectionState();
    if (State == IPCON_CONNECTION_STATE_PENDING) {
        // The library's automatic reconnection is at work; its connected notice wakes the worker.
        return false;
    }
    if (State == IPCON_CONNECTION_STATE_DISCONNECTED) {
        try {
            IPCon.Connect(Address.Host, Address.Port);
        } catch (const EAlreadyConnectedException&) {
            // The automatic reconnection came first.
        } catch (const std::exception& Error) {
            NoteProblem("cannot reach the device daemon at " + DaemonName + ": " + Error.what() + "; offline");
            return false;
        }
    }
    std::string Why;
    if (!CheckIdentity(Why)) {
        NoteProblem(Why + "; offline");
        return false;
    }
    try {
        Lines.Look();
    } catch (const std::exception& Error) {
        NoteProblem("board " + Address.UID + " at " + DaemonName + " did not show its lines ready: " +
                    Error.what() + "; offline");
        return false;
    }
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (Losses != Before || Stopping) {
            return false;
        }
        Ready = true;
        Gone = false;
    }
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
    return true;
}

bool TBoardWorker::CheckIdentity(std::string& Why)
{
    std::string UID, ConnectedUID;
    char Position = 0;
    TVersionNumber Hardware{}, Firmware{};
    uint16_t DeviceIdentifier = 0;
    try {
        IO.GetIdentity(UID, ConnectedUID, Position, Hardware, Firmware, DeviceIdentifier);
    } catch (const std::exception& Error) {
        Why = "board " + Address.UID + " at " + DaemonName + " does not answer: " + Error.what();
        return false;
    }
    if (DeviceIdentifier != KIPPEL_VEXA_DEVICE_IDENTIFIER) {
        Why = "board " + Address.UID + " at " + DaemonName + " is a device of type " +
              std::to_string(DeviceIdentifier) + ", not a Vexa board (type " +
              std::to_string(KIPPEL_VEXA_DEVICE_IDENTIFIER) + ")";
        return false;
    }
    Versions = TBoardVersions{VersionText(Hardware), VersionText(Firmware)};
    return true;
}

void TBoardWorker::LoseBoard(const std::string& Why)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (!Ready) {
        return;
    }
    Ready = false;
    LogError(Why + "; offline");
    // The worker's thread: the attempts that follow do not tell the same again.
    LastProblem = Why + "; offline";
    DropWaiting("the board cannot be reached");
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
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (Gone || AttemptWhileGone) {
            return;
        }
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
        ++Losses;
        if (!Gone) {
            LogError("the device daemon at " + DaemonName + " says board " + Address.UID +
                     " is gone (unplugged?); offline");
        }
        Gone = true;
        if (Ready) {
            Ready = false;
            DropWaiting("the board cannot be reached");
        }
    } else if (Type == IPCON_ENUMERATION_TYPE_CONNECTED) {
        // Back once the identity check and the look confirm it; at once, not at the next retry.
        Gone = false;
        Reconnected = true;
    }
    Wake.notify_all();
}

void TBoardWorker::ConnectionMade()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    Reconnected = true;
    Wake.notify_all();
}

void TBoardWorker::ConnectionLost(uint8_t Reason)
{
    if (Reason == IPCON_DISCONNECT_REASON_REQUEST) {
        return;
    }
    std::lock_guard<std::mutex> Lock(Mutex);
    ++Losses;
    Gone = false;
    if (Ready) {
        Ready = false;
        LogError("lost the device daemon at " + DaemonName + "; offline");
        DropWaiting("the board cannot be reached");
    }
    Wake.notify_all();
}
