/*
 * Runs a single asio loop that accepts clients, feeds what they send to their sessions and writes
 * the answers back. A read goes from StartRead through OnRead into the shared Replies buffer, then
 * by SendReplies to Send or Delay, and leaves through StartWrite, which OnWritten calls again
 * until nothing is left. Output not yet written is counted per client by Unsent and overall in
 * TotalUnsent, and both must change together, as MakeRoom decides from them whom to drop. Pending
 * handlers can outlive a client's place in Clients, so they check its Open flag before they act.
 */
#include "sim/Daemon.h"
#include "sim/CloseSocket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "sim/ClientSession.h"
#include "sim/ControlChannel.h"

using deviceaccess::GetFunctionIDFromData;
using deviceaccess::IPCON_ENUMERATION_TYPE_CONNECTED;
using deviceaccess::IPCON_ENUMERATION_TYPE_DISCONNECTED;
using deviceaccess::IPCON_FUNCTION_DISCONNECT_PROBE;
using deviceaccess::TByteArray;

// Shared between the Clients map and the handlers waiting on its socket, so it can live on for a
// while after Drop has taken it out of the map.
struct TDaemon::TClient {
    TClient(asio::ip::tcp::socket Socket, uint32_t ID, TSimulator& Simulator)
        : Socket(std::move(Socket)),
          ID(ID),
          Session(Simulator, ID),
          ReadBuffer(64 * 1024)
    {
    }

    asio::ip::tcp::socket Socket;
    uint32_t ID;
    TClientSession Session;
    std::vector<uint8_t> ReadBuffer;
    // New output is appended here while Writing is in asio's hands: a buffer under an asynchronous
    // write must not move, and appending could reallocate it.
    TByteArray Outgoing;
    TByteArray Writing;
    size_t WriteOffset = 0;
    // Responses held back by the delay fault, with when each is due, and their size.
    std::deque<std::pair<TSimClock::time_point, TByteArray>> Late;
    PTimer LateTimer;
    size_t Delayed = 0;
    bool WriteInFlight = false;
    // Set when OnRead leaves no read pending because too much output waits; OnWritten then has to
    // start the next one.
    bool ReadPaused = false;
    bool Open = true;
    // Flood packets still owed, as a number. They take no memory and are not part of Unsent until
    // StartWrite turns a batch of them into bytes.
    uint64_t FloodRemaining = 0;
};

// Log is declared before Simulator in the class and so is built first, which the pointer handed to
// the simulator depends on.
TDaemon::TDaemon(const TDaemonOptions& Options)
    : Options(Options),
      Signals(Io, StopSignals.Descriptor()),
      Acceptor(Io),
      AcceptRetry(Io),
      Endpoint(asio::ip::make_address(Options.Host), Options.Port),
      Log(Options.LogPath.empty() ? std::nullopt : std::make_optional<TPacketLog>(Options.LogPath)),
      Simulator(Options.UID, *this, Log ? &*Log : nullptr)
{
    Listen("client port", Endpoint, [this] { OpenListener(); });
    // Reads back the bound address, so a configured port 0 becomes the port the system chose, and
    // Reopen later binds that same port.
    Endpoint = Acceptor.local_endpoint();
    const asio::ip::tcp::endpoint ControlEndpoint(asio::ip::make_address(Options.ControlHost), Options.ControlPort);
    Listen("control port", ControlEndpoint,
           [&] { Control = std::make_unique<TControlChannel>(Io, ControlEndpoint, *this); });
    // Built once and reused for each flood. StartWrite divides by its size, so it has to be filled
    // before a client can be served.
    FloodPacket = Simulator.Board().Callback(VEXASIM_CALLBACK_INTERRUPT, 0, 0x01, 0x01);
    Replies.reserve(64 * 1024);
    // One read is enough, as the first signal ends the daemon. Stop cancels this read, and the
    // error it then completes with keeps Stop from being called again.
    Signals.async_read_some(asio::buffer(&Caught, sizeof Caught), [this](const asio::error_code& Error, size_t) {
        if (!Error) {
            Stop();
        }
    });
    StartAccept();
}

// Defined here, where TControlChannel is a complete type; the header only declares it, and its
// unique_ptr needs the full type to delete it.
TDaemon::~TDaemon() = default;

void TDaemon::Listen(const std::string& Role, const asio::ip::tcp::endpoint& Where, const std::function<void()>& Open)
{
    try {
        Open();
    } catch (const asio::system_error& Error) {
        throw std::runtime_error("cannot listen on " + Where.address().to_string() + ':' +
                                 std::to_string(Where.port()) + " (" + Role + "): " + Error.code().message());
    }
}

uint16_t TDaemon::GetControlPort() const
{
    return Control->GetPort();
}

void TDaemon::Run()
{
    Say("sockets  " + Simulator.Switching().Describe());
    Io.run();
}

// Closes the clients directly instead of through Drop, which would erase from Clients during the
// walk; no disconnect events are logged or published here. Io.stop() comes last and makes Run
// return without waiting for the handlers still queued.
void TDaemon::Stop()
{
    asio::error_code Ignored;
    Signals.cancel(Ignored);
    Acceptor.close(Ignored);
    AcceptRetry.cancel();
    Control->Stop();
    Watchers.Stop();
    for (auto& [ID, Client] : Clients) {
        Client->Open = false;
        Client->Socket.close(Ignored);
    }
    Clients.clear();
    Io.stop();
}

void TDaemon::Say(const std::string& Line)
{
    if (!Options.Quiet) {
        std::cout << Line << std::endl;
    }
}

// Uses the throwing overloads throughout: Listen and Reopen both learn of a failure by exception.
void TDaemon::OpenListener()
{
    Acceptor.open(Endpoint.protocol());
    // Has to be set before bind. It lets the port be bound again while connections from the
    // previous listener linger in TIME_WAIT.
    Acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    Acceptor.bind(Endpoint);
    Acceptor.listen();
}

// Takes one connection and then calls itself for the next, so a single accept is pending at a
// time. Every path that should go on listening must end in StartAccept or in the retry timer.
void TDaemon::StartAccept()
{
    Acceptor.async_accept(
        [this, Generation = ListenGeneration](const asio::error_code& Error, asio::ip::tcp::socket Socket) {
            // PauseListening raises ListenGeneration, so a completion already queued for the
            // closed listener ends here. Without the check it would start a second chain of
            // accepts beside the one Reopen starts.
            if (Generation != ListenGeneration || Error == asio::error::operation_aborted) {
                return;
            }
            if (Error) {
                // Out of descriptors, most likely: try again shortly rather than spin. A timer of
                // its own, as nothing may be allocated for the first time meanwhile.
                AcceptRetry.expires_after(ACCEPT_RETRY);
                AcceptRetry.async_wait([this, Generation](const asio::error_code& Cancelled) {
                    // PauseListening does not cancel this timer, so a retry from before a pause
                    // has to recognise that it is out of date.
                    if (!Cancelled && Generation == ListenGeneration) {
                        StartAccept();
                    }
                });
                return;
            }
            asio::error_code Ignored;
            // With 256 clients connected, the next one is accepted only to be closed, so it learns
            // at once that it is refused instead of waiting in the backlog.
            if (Clients.size() >= MAX_CLIENTS) {
                ++Refused;
                CloseSocket(Socket, false);
                StartAccept();
                return;
            }
            // Sends small packets without waiting to merge them. The error is ignored because the
            // peer may already be gone, which the first read will report.
            Socket.set_option(asio::ip::tcp::no_delay(true), Ignored);
            // The kernel stamps each read with the bytes' arrival: the log's rx_us.
            const int On = 1;
            setsockopt(Socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &On, sizeof On);
            const uint32_t ID = NextClientID++;
            auto Client = std::make_shared<TClient>(std::move(Socket), ID, Simulator);
            Clients.emplace(ID, Client);
            if (Log) {
                Log->Event({{"event", "connect"}, {"client", ID}});
            }
            Publish({{"event", "connect"}, {"client", ID}});
            StartRead(Client);
            StartAccept();
        });
}

// Covers one wait and one read; OnRead starts the next unless the client is dropped or paused. The
// captured pointer keeps the client and its ReadBuffer alive until the handler has run.
void TDaemon::StartRead(const PClient& Client)
{
    // Waits for the socket, then reads it with recvmsg, which asio's reads do not offer, for the
    // arrival time that comes with the bytes.
    Client->Socket.async_wait(asio::ip::tcp::socket::wait_read, [this, Client](const asio::error_code& Error) {
        if (!Client->Open) {
            return;
        }
        if (Error) {
            Drop(Client, Error.message());
            return;
        }
        iovec Buffer{Client->ReadBuffer.data(), Client->ReadBuffer.size()};
        // Room for exactly one timestamp message, aligned because the CMSG macros access the
        // buffer as cmsghdr structures.
        alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(timespec))];
        msghdr Message{};
        Message.msg_iov = &Buffer;
        Message.msg_iovlen = 1;
        Message.msg_control = Control;
        Message.msg_controllen = sizeof Control;
        const ssize_t Count = recvmsg(Client->Socket.native_handle(), &Message, MSG_DONTWAIT);
        // The socket can be reported readable and still have nothing to give, or a signal can
        // interrupt the call. Neither is a lost connection, so the wait starts over.
        if (Count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            StartRead(Client);
            return;
        }
        if (Count <= 0) {
            Drop(Client, Count == 0 ? "closed by client" : std::error_code(errno, std::system_category()).message());
            return;
        }
        std::optional<int64_t> ArrivedUs;
        for (cmsghdr* Item = CMSG_FIRSTHDR(&Message); Item != nullptr; Item = CMSG_NXTHDR(&Message, Item)) {
            if (Item->cmsg_level == SOL_SOCKET && Item->cmsg_type == SCM_TIMESTAMPNS) {
                timespec Stamp{};
                // Copied out because the payload of a control message need not be aligned for a
                // timespec. As an example, 12 s and 345678900 ns become 12345678 us.
                std::memcpy(&Stamp, CMSG_DATA(Item), sizeof Stamp);
                ArrivedUs = int64_t{Stamp.tv_sec} * 1000000 + Stamp.tv_nsec / 1000;
            }
        }
        if (Log) {
            Log->SetArrival(ArrivedUs);
        }
        OnRead(Client, static_cast<size_t>(Count));
        if (Log) {
            // The arrival time belongs to this read alone; clearing it keeps packets logged later,
            // from a timer for instance, from being given a stale one.
            Log->SetArrival(std::nullopt);
        }
    });
}

// Replies serves all clients in turn, which works because one read is handled to its end before
// the next begins.
void TDaemon::OnRead(const PClient& Client, size_t Count)
{
    Replies.clear();
    const bool Framed = Client->Session.Feed(std::span(Client->ReadBuffer.data(), Count), Replies,
                                             [this, &Client](const TByteArray& Packet) {
                                                 // With nothing armed the countdown is 0 and
                                                 // AfterRequest is skipped; it decrements first, and
                                                 // an unsigned 0 would wrap around to a huge count.
                                                 return AfterCountdown == 0 || AfterRequest(Client, Packet);
                                             });
    SendReplies(Client);
    // Sending the replies can drop the client for too much output, and an armed command can drop
    // it during Feed. Either way no new read may be started.
    if (!Client->Open) {
        return;
    }
    if (!Framed) {
        std::cerr << "vexasim: dropped client " << Client->ID << ": length byte below 8, stream cannot be framed"
                  << std::endl;
        Drop(Client, "length byte below 8");
        return;
    }
    // Stops taking requests from a client that does not collect its answers, so the backlog moves
    // into TCP's own flow control. OnWritten resumes at 256 KiB or less.
    if (Unsent(*Client) > READ_PAUSE_OUTPUT) {
        Client->ReadPaused = true;
    } else {
        StartRead(Client);
    }
}

// Empties Replies after handing them on, so that the call from AfterRequest in the middle of a
// read and the one at the end of OnRead do not send the same answers twice.
void TDaemon::SendReplies(const PClient& Client)
{
    if (Replies.empty()) {
        return;
    }
    if (Faults().DelayMs > 0) {
        Delay(Client, std::chrono::milliseconds(Faults().DelayMs));
    } else {
        Send(Client, Replies);
    }
    Replies.clear();
}

bool TDaemon::AfterRequest(const PClient& Client, const TByteArray& Packet)
{
    // The probe is tested first, so it leaves the countdown alone. Armed with 3, the first two
    // requests take it to 2 and 1 and return here; the third takes it to 0 and runs the command.
    if (GetFunctionIDFromData(Packet) == IPCON_FUNCTION_DISCONNECT_PROBE || --AfterCountdown > 0) {
        return true;
    }
    // The answer to this request goes out first, so that a fault can come right after it.
    SendReplies(Client);
    // Taken out and cleared before it runs, so a command that arms another one through ArmAfter
    // does not have that new one wiped afterwards.
    const std::string Command = std::move(AfterCommand);
    AfterCommand.clear();
    const std::string Answer = Control->Execute(Command);
    if (Log) {
        Log->Event({{"event", "after"}, {"command", Command}, {"answer", Answer}});
    }
    Publish({{"event", "after"}, {"command", Command}, {"answer", Answer}});
    return Client->Open;
}

void TDaemon::ArmAfter(uint64_t Requests, std::string Command)
{
    AfterCountdown = Requests;
    AfterCommand = Requests == 0 ? std::string() : std::move(Command);
}

// Copies the bytes, so the caller may reuse its buffer at once. MakeRoom comes before the append
// because it may drop this very client.
void TDaemon::Send(const PClient& Client, std::span<const uint8_t> Bytes)
{
    if (!Client->Open) {
        return;
    }
    if (!MakeRoom(Client, Bytes.size())) {
        return;
    }
    Client->Outgoing.insert(Client->Outgoing.end(), Bytes.begin(), Bytes.end());
    TotalUnsent += Bytes.size();
    StartWrite(Client);
}

// Held back in the client itself, in order, under one timer: a dropped client's delayed responses
// go with it instead of waiting out the delay in timers of their own.
void TDaemon::Delay(const PClient& Client, std::chrono::milliseconds Late)
{
    if (!Client->Open || !MakeRoom(Client, Replies.size())) {
        return;
    }
    Client->Late.push_back({TSimClock::now() + Late, Replies});
    Client->Delayed += Replies.size();
    TotalUnsent += Replies.size();
    // A timer already running is left alone, as it is set for the front of the queue. Entries
    // leave strictly in order, so one with a shorter delay still waits for those ahead of it.
    if (!Client->LateTimer) {
        SendLate(Client);
    }
}

void TDaemon::SendLate(const PClient& Client)
{
    // Cleared first, because Delay takes an existing timer as a sign that somebody will come back
    // for the queue.
    Client->LateTimer.reset();
    const auto Now = TSimClock::now();
    while (Client->Open && !Client->Late.empty() && Client->Late.front().first <= Now) {
        const TByteArray Bytes = std::move(Client->Late.front().second);
        Client->Late.pop_front();
        // Taken off the counts before Send adds the same bytes again; otherwise MakeRoom would see
        // them twice and could drop a client that is within its limit.
        Client->Delayed -= Bytes.size();
        TotalUnsent -= Bytes.size();
        Send(Client, Bytes);
    }
    if (Client->Open && !Client->Late.empty()) {
        // Rounded up so that the timer does not fire early: with 2.3 ms left it waits 3 ms, where
        // 2 ms would find the entry not yet due.
        const auto Wait = std::chrono::ceil<std::chrono::milliseconds>(Client->Late.front().first - Now);
        // The timer is the client's; it must not keep the client alive.
        Client->LateTimer = Start(Wait, [this, Weak = std::weak_ptr<TClient>(Client)] {
            if (const auto Alive = Weak.lock()) {
                SendLate(Alive);
            }
        });
    }
}

// Writing counts in full until its last byte is written, even when part of it has gone out, and
// OnWritten adjusts TotalUnsent by the same rule.
size_t TDaemon::Unsent(const TClient& Client)
{
    return Client.Outgoing.size() + Client.Writing.size() + Client.Delayed;
}

// May drop clients other than the one asked about, and Drop erases from Clients. On false, Client
// is closed and the caller must not queue anything for it.
bool TDaemon::MakeRoom(const PClient& Client, size_t Bytes)
{
    if (Unsent(*Client) + Bytes > MAX_PENDING_OUTPUT) {
        std::cerr << "vexasim: dropped client " << Client->ID << ": it does not read what it is sent" << std::endl;
        Drop(Client, "output overflow", true);
        return false;
    }
    // The client that holds the most has read the least of it; one that keeps up holds little.
    while (TotalUnsent + Bytes > MAX_TOTAL_OUTPUT) {
        // The search starts from Client and replaces it only by a strictly larger holder, so on a
        // tie Client goes. Each drop takes that client's bytes off TotalUnsent, and the loop
        // checks again.
        PClient Largest = Client;
        for (const auto& [ID, Other] : Clients) {
            if (Unsent(*Other) > Unsent(*Largest)) {
                Largest = Other;
            }
        }
        std::cerr << "vexasim: dropped client " << Largest->ID
                  << ": it holds the most unsent output and all clients' together are over "
                  << MAX_TOTAL_OUTPUT / (1024 * 1024) << " MiB" << std::endl;
        Drop(Largest, "output overflow", true);
        if (Largest == Client) {
            return false;
        }
    }
    return true;
}

// Keeps at most one write in flight per client, since two at once could interleave their bytes.
// Safe to call at any time: with a write running it returns, and OnWritten calls it again
// afterwards.
void TDaemon::StartWrite(const PClient& Client)
{
    if (!Client->Open || Client->WriteInFlight) {
        return;
    }
    // Flood packets are made only when nothing else waits, in batches of up to 64 KiB. A long
    // flood therefore stays small in memory, and other output gets its turn between batches. A
    // 16-byte packet would give 4096 to a batch.
    if (Client->Writing.empty() && Client->Outgoing.empty() && Client->FloodRemaining > 0) {
        const uint64_t Count = std::min<uint64_t>(Client->FloodRemaining, 64 * 1024 / FloodPacket.size());
        if (!MakeRoom(Client, Count * FloodPacket.size())) {
            return;
        }
        for (uint64_t i = 0; i < Count; ++i) {
            Client->Outgoing.insert(Client->Outgoing.end(), FloodPacket.begin(), FloodPacket.end());
        }
        TotalUnsent += Count * FloodPacket.size();
        Client->FloodRemaining -= Count;
    }
    if (Client->Writing.empty()) {
        if (Client->Outgoing.empty()) {
            return;
        }
        // Hands the gathered output to the writer without copying it, and leaves Outgoing the
        // emptied buffer to fill next.
        std::swap(Client->Writing, Client->Outgoing);
        Client->WriteOffset = 0;
    }
    const size_t Left = Client->Writing.size() - Client->WriteOffset;
    // The fault is looked up for each write, so switching it takes effect in the middle of a
    // buffer. While it is on, a 5-byte packet takes five writes.
    const size_t Chunk = Faults().Split ? 1 : Left;
    Client->WriteInFlight = true;
    ++TcpWrites;
    asio::async_write(Client->Socket, asio::buffer(Client->Writing.data() + Client->WriteOffset, Chunk),
                      [this, Client](const asio::error_code& Error, size_t Count) {
                          Client->WriteInFlight = false;
                          if (!Client->Open) {
                              // Drop leaves Writing alone while a write is in flight, because asio
                              // may still be reading from it; this is the first moment it can be
                              // freed.
                              TByteArray().swap(Client->Writing);
                              return;
                          }
                          if (Error) {
                              Drop(Client, Error.message());
                              return;
                          }
                          OnWritten(Client, Count);
                      });
}

void TDaemon::OnWritten(const PClient& Client, size_t Count)
{
    Client->WriteOffset += Count;
    if (Client->WriteOffset >= Client->Writing.size()) {
        // Subtracted only once the whole buffer is out. With 3 bytes sent one at a time, the first
        // two calls change nothing and the third takes off 3.
        TotalUnsent -= Client->Writing.size();
        Client->Writing.clear();
        Client->WriteOffset = 0;
    }
    if (Client->ReadPaused && Unsent(*Client) <= READ_PAUSE_OUTPUT) {
        Client->ReadPaused = false;
        StartRead(Client);
    }
    // Goes on with the rest of Writing, then with Outgoing, then with an unfinished flood.
    StartWrite(Client);
}

// Can be called repeatedly for the same client; only the first call has an effect. Open is cleared
// before the socket is closed, so the handlers that the closing aborts find the client already
// gone.
void TDaemon::Drop(const PClient& Client, const std::string& Reason, bool Reset)
{
    if (!Client->Open) {
        return;
    }
    Client->Open = false;
    CloseSocket(Client->Socket, Reset);
    Clients.erase(Client->ID);
    // Has to come before the buffers and Delayed are emptied, as Unsent is computed from them.
    TotalUnsent -= Unsent(*Client);
    // Freed now, not when the last handler lets go of the client.
    TByteArray().swap(Client->Outgoing);
    if (!Client->WriteInFlight) {
        TByteArray().swap(Client->Writing);
    }
    Client->Late.clear();
    Client->LateTimer.reset();
    Client->Delayed = 0;
    if (Log) {
        Log->Event({{"event", "disconnect"}, {"client", Client->ID}, {"reason", Reason}});
    }
    Publish({{"event", "disconnect"}, {"client", Client->ID}, {"reason", Reason}});
}

void TDaemon::HideBoard(std::chrono::milliseconds Duration)
{
    // Also identifies this hide. If one of 100 ms is followed 50 ms later by another of 100 ms,
    // the first timer finds a different HiddenUntil and stays silent, and the board is announced
    // once, at 150 ms.
    const TSimClock::time_point Until = TSimClock::now() + Duration;
    Faults().HiddenUntil = Until;
    Broadcast(Simulator.Board().EnumerateCallback(IPCON_ENUMERATION_TYPE_DISCONNECTED));
    After(Duration, [this, Until] {
        // Unless a later hide or a clear took its place.
        if (Faults().HiddenUntil == Until) {
            Broadcast(Simulator.Board().EnumerateCallback(IPCON_ENUMERATION_TYPE_CONNECTED));
        }
    });
}

void TDaemon::After(std::chrono::milliseconds Delay, std::function<void()> Action)
{
    auto Timer = std::make_shared<asio::steady_timer>(Io, Delay);
    // The handler holds the timer itself, which keeps it alive until it fires; without that it
    // would be destroyed, and cancelled, when After returns.
    Timer->async_wait([Timer, Action = std::move(Action)](const asio::error_code& Error) {
        if (!Error) {
            Action();
        }
    });
}

namespace {

// Destroying the asio timer cancels its wait; the aborted handler only frees the action.
class TAsioTimer : public TTimer {
public:
    TAsioTimer(asio::io_context& Io, std::chrono::milliseconds Delay, std::function<void()> Action) : Timer(Io, Delay)
    {
        // The action lives in the handler and not in this object, so it may destroy its own timer
        // while it runs, as SendLate does when it resets LateTimer.
        Timer.async_wait([Action = std::move(Action)](const asio::error_code& Error) {
            if (!Error) {
                Action();
            }
        });
    }

private:
    asio::steady_timer Timer;
};

} // namespace

PTimer TDaemon::Start(std::chrono::milliseconds Delay, std::function<void()> Action)
{
    return std::make_unique<TAsioTimer>(Io, Delay, std::move(Action));
}

void TDaemon::Broadcast(const TByteArray& Packet)
{
    // Copy first: a client that overflows is erased from the map while we walk it.
    const auto Snapshot = Clients;
    // Send ignores clients that have been closed since the copy was taken.
    for (const auto& [ID, Client] : Snapshot) {
        if (Log) {
            Log->Packet("out", ID, Packet);
        }
        Send(Client, Packet);
    }
}

namespace {

std::string LineName(int Port, int Line)
{
    return std::string(1, Port == 0 ? 'a' : 'b') + static_cast<char>('0' + Line);
}

} // namespace

// Returns early when nobody watches. Callers that track what was last published, such as Driven,
// must therefore update it themselves whether or not there are watchers.
void TDaemon::Publish(nlohmann::json Event)
{
    if (Watchers.Count() == 0) {
        return;
    }
    Event["t_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(TSimClock::now() - Started).count();
    Watchers.Publish(Event);
}

void TDaemon::LinesDriven(uint8_t PortA, uint8_t PortB)
{
    const std::array<uint8_t, 2> Now = {PortA, PortB};
    for (int Port = 0; Port < 2; ++Port) {
        const uint8_t Changed = Now[Port] ^ Driven[Port];
        for (int Line = 0; Line < 8; ++Line) {
            if (Changed & (1 << Line)) {
                Publish({{"event", "line"}, {"line", LineName(Port, Line)}, {"held", (Now[Port] >> Line & 1) != 0}});
            }
        }
    }
    Driven = Now;
}

void TDaemon::Pressed(const TSwitchingHardware::TPress& Press)
{
    const auto& Sockets = Simulator.Switching().Sockets();
    Publish({{"event", "press"},
             {"sockets", Press.SocketLetters()},
             {"action", Press.ActionName()},
             {"hold_ms", Press.Hold.count()},
             {"applied", Press.Applied()}});
    // Publishes only the sockets that differ from SocketsShown, after the press that caused it, so
    // a watcher sees the cause before the effect.
    for (size_t i = 0; i < Sockets.size(); ++i) {
        if (Sockets[i] != SocketsShown[i]) {
            Publish({{"event", "socket"}, {"socket", std::string(1, static_cast<char>('A' + i))}, {"on", Sockets[i]}});
        }
    }
    SocketsShown = Sockets;
    if (Log) {
        const auto& States = Simulator.Switching().Sockets();
        Log->Event({{"event", "press"},
                    {"sockets", Press.SocketLetters()},
                    {"action", Press.ActionName()},
                    {"hold_ms", Press.Hold.count()},
                    {"applied", Press.Applied()},
                    {"states", {{"A", States[0]}, {"B", States[1]}, {"C", States[2]}, {"D", States[3]}}}});
    }
    if (Options.Quiet) {
        return;
    }
    const auto Wall = std::chrono::system_clock::now();
    const std::time_t Seconds = std::chrono::system_clock::to_time_t(Wall);
    // Taken from the same reading of the clock as Seconds, so the two parts of the printed time
    // belong together.
    const auto Millis = std::chrono::duration_cast<std::chrono::milliseconds>(Wall.time_since_epoch()).count() % 1000;
    std::tm Local{};
    localtime_r(&Seconds, &Local);
    std::ostringstream Line;
    // The fill goes back to a space after the milliseconds, as it stays in force and would
    // otherwise pad the following columns with zeros.
    Line << std::put_time(&Local, "%H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << Millis << "  "
         << std::setfill(' ') << std::left << std::setw(4) << Press.SocketLetters() << std::setw(7)
         << Press.ActionName() << "held " << std::right << std::setw(5) << Press.Hold.count() << " ms"
         << (Press.Applied() ? "" : " (both actions: ignored)") << "   sockets  " << Simulator.Switching().Describe();
    Say(Line.str());
}

nlohmann::json TDaemon::State()
{
    nlohmann::json Ports;
    for (int P = 0; P < 2; ++P) {
        const auto& Port = Simulator.Board().Port(P);
        Ports[P == 0 ? "a" : "b"] = {{"direction", Port.Direction},
                                     {"value", Port.Value},
                                     {"level", Simulator.Board().Level(P)},
                                     {"interrupt", Port.InterruptMask}};
    }
    const auto& States = Simulator.Switching().Sockets();
    const TFaults& F = Faults();
    // The remaining hidden time is rounded up and never negative: 0.4 ms left reads as 1, and 0
    // means the board is no longer hidden.
    return {{"ports", Ports},
            {"debounce", Simulator.Board().GetDebouncePeriod()},
            {"sockets", {{"A", States[0]}, {"B", States[1]}, {"C", States[2]}, {"D", States[3]}}},
            {"clients", Clients.size()},
            {"watchers", Watchers.Count()},
            {"listening", Acceptor.is_open()},
            {"tcp_writes", TcpWrites},
            {"after", {{"requests", AfterCountdown}, {"command", AfterCommand}}},
            {"refused", {{"clients", Refused}, {"control", Control->Refused()}}},
            {"faults",
             {{"delay", F.DelayMs},
              {"mute", F.Mute},
              {"error", F.ErrorCode},
              {"always_answer", F.AlwaysAnswer},
              {"split", F.Split},
              {"hidden_ms", std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(
                                                     F.HiddenUntil - TSimClock::now())
                                                     .count())}}}};
}

void TDaemon::SetInputLevels(int Port, uint8_t Mask, uint8_t Levels)
{
    Simulator.Board().SetInputLevels(Port, Mask, Levels);
}

size_t TDaemon::DropClients(bool Reset)
{
    // Drop erases from Clients, so the walk needs a copy, which also supplies the number of
    // clients there were at the start.
    const auto Snapshot = Clients;
    for (const auto& [ID, Client] : Snapshot) {
        Drop(Client, Reset ? "reset by control" : "closed by control", Reset);
    }
    return Snapshot.size();
}

void TDaemon::PauseListening(uint32_t Milliseconds)
{
    // Makes pending accepts and earlier Reopen timers out of date. A pause of 1000 ms followed by
    // another at 500 ms therefore reopens at 1500 ms, not at 1000. Clients already connected are
    // not touched.
    ++ListenGeneration;
    asio::error_code Ignored;
    Acceptor.close(Ignored);
    After(std::chrono::milliseconds(Milliseconds), [this, Generation = ListenGeneration] { Reopen(Generation); });
}

void TDaemon::Reopen(uint64_t Generation)
{
    if (Generation != ListenGeneration) {
        return;
    }
    try {
        OpenListener();
        StartAccept();
    } catch (const std::exception&) {
        // The port is taken meanwhile: keep trying, as a restarting daemon would.
        asio::error_code Ignored;
        // Opening may have succeeded and only bind failed. The acceptor has to be closed again, or
        // open would fail on each further try because it is already open.
        Acceptor.close(Ignored);
        After(std::chrono::milliseconds(50), [this, Generation] { Reopen(Generation); });
    }
}

// The bytes go out as they are, without framing or the delay fault, so they may be a broken or
// partial packet. The count returned is of the clients connected before sending.
size_t TDaemon::Inject(const TByteArray& Bytes)
{
    if (Log) {
        Log->Event({{"event", "inject"}, {"bytes", ToHex(Bytes)}, {"clients", Clients.size()}});
    }
    const auto Snapshot = Clients;
    for (const auto& [ID, Client] : Snapshot) {
        Send(Client, Bytes);
    }
    return Snapshot.size();
}

// The snapshot is taken and the watcher added in one go on the loop's thread, so no change can
// fall between the state it is given and the events that follow.
void TDaemon::Watch(asio::ip::tcp::socket Socket)
{
    nlohmann::json Lines;
    for (int Port = 0; Port < 2; ++Port) {
        for (int Line = 0; Line < 8; ++Line) {
            Lines[LineName(Port, Line)] = (Driven[Port] >> Line & 1) != 0;
        }
    }
    const auto& States = Simulator.Switching().Sockets();
    const nlohmann::json Snapshot = {
        {"sockets", {{"A", States[0]}, {"B", States[1]}, {"C", States[2]}, {"D", States[3]}}},
        {"lines", Lines},
        {"clients", Clients.size()}};
    Watchers.Add(std::move(Socket), "ok " + Snapshot.dump() + "\n");
}

size_t TDaemon::Flood(uint64_t Count)
{
    if (Log) {
        Log->Event({{"event", "flood"}, {"count", Count}, {"clients", Clients.size()}});
    }
    for (const auto& [ID, Client] : Clients) {
        // Adds to whatever an earlier flood still owes. If a write is in flight the call below
        // does nothing, and OnWritten gets to the flood later.
        Client->FloodRemaining += Count;
        StartWrite(Client);
    }
    return Clients.size();
}
