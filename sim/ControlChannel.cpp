/*
 * Takes text commands over TCP, turns them into calls on the daemon and answers each with one line
 * that starts with ok or fail. At most one accept is pending; an accepted socket gets a
 * TConnection, which alternates between reading a line and writing its answer, so one client's
 * commands run in order. The shared pointers in the pending handlers keep a connection alive, and
 * its end lowers the count that the limit uses. A lone watch leaves this cycle: its socket passes
 * to the daemon.
 */
#include "sim/ControlChannel.h"

#include <sstream>
#include <stdexcept>
#include <vector>

#include "sim/CloseSocket.h"
#include "sim/Daemon.h"
#include "sim/Number.h"

using deviceaccess::TByteArray;

// Counts itself in Reading from construction to destruction, so a read error, a write error and a
// hand-over to watch all give the place back without code of their own. The count is shared so
// that a connection destroyed after the channel still has it to lower.
struct TControlChannel::TConnection {
    TConnection(asio::ip::tcp::socket Socket, std::shared_ptr<size_t> Reading)
        : Socket(std::move(Socket)),
          Input(MAX_LINE),
          Reading(std::move(Reading))
    {
        // this-> picks the member: the parameter of the same name has been moved from and is empty
        // by now.
        ++*this->Reading;
    }
    ~TConnection() { --*Reading; }
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    asio::ip::tcp::socket Socket;
    // Also keeps what arrived past a newline, so commands sent in one burst are answered one after
    // the other.
    asio::streambuf Input;
    // Kept here because async_write only refers to these bytes until its handler runs.
    std::string Answer;
    std::shared_ptr<size_t> Reading;
};

namespace {

class ECommand : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An hour: longer pauses and delays are typing mistakes, not tests.
constexpr uint64_t MAX_MILLISECONDS = 3'600'000;
constexpr uint64_t MAX_FLOOD = 1'000'000'000;
constexpr uint64_t MAX_AFTER_REQUESTS = 1'000'000'000;

// The command takes exactly Count words after its name.
void Expect(const std::vector<std::string>& Words, size_t Count, const char* Usage)
{
    // Words[0] is the command's name, so a Count of 3, as for input, needs four words.
    if (Words.size() != Count + 1) {
        throw ECommand(std::string("usage: ") + Usage);
    }
}

// The word at Index must exist: each caller counts the words first. A number that ParseNumber
// refuses becomes an ECommand and so ends as a fail answer.
uint64_t Number(const std::vector<std::string>& Words, size_t Index, uint64_t Min, uint64_t Max)
{
    try {
        return ParseNumber(Words.at(Index), Min, Max);
    } catch (const ENumber& Error) {
        throw ECommand(Error.what());
    }
}

bool Switch(const std::vector<std::string>& Words)
{
    if (Words.size() == 2 && Words[1] == "on") {
        return true;
    }
    if (Words.size() == 2 && Words[1] == "off") {
        return false;
    }
    throw ECommand("expected on or off");
}

// Bytes as two hex digits each; spaces may stand between bytes, never inside one.
TByteArray Hex(const std::vector<std::string>& Words)
{
    if (Words.size() < 2) {
        throw ECommand("usage: inject HEX...");
    }
    TByteArray Bytes;
    for (size_t w = 1; w < Words.size(); ++w) {
        const std::string& Word = Words[w];
        // "0a ff" and "0aff" give the same two bytes; "0a1" is refused.
        if (Word.size() % 2 != 0) {
            throw ECommand("'" + Word + "' is not whole bytes (two hex digits each)");
        }
        for (size_t i = 0; i < Word.size(); i += 2) {
            const std::string Pair = Word.substr(i, 2);
            // Checked before the conversion, as stoul would accept a sign and take "+5" for 5.
            if (Pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                throw ECommand("'" + Pair + "' is not a byte from 00 to ff");
            }
            Bytes.push_back(static_cast<uint8_t>(std::stoul(Pair, nullptr, 16)));
        }
    }
    return Bytes;
}

// `watch` alone; with anything after it, Execute fails it like any malformed command.
bool IsWatch(const std::string& Line)
{
    std::istringstream Stream(Line);
    std::string Word;
    return Stream >> Word && Word == "watch" && !(Stream >> Word);
}

} // namespace

// The acceptor opens, binds and listens here, so an address that cannot be bound raises from the
// constructor. Port is read back from the socket because port 0 in Endpoint lets the system choose
// one.
TControlChannel::TControlChannel(asio::io_context& Io, const asio::ip::tcp::endpoint& Endpoint, TDaemon& Daemon)
    : Acceptor(Io, Endpoint, true),
      Retry(Io),
      Port(Acceptor.local_endpoint().port()),
      Daemon(Daemon)
{
    StartAccept();
}

// Closing the acceptor ends a pending accept, and the cancel ends a wait after a failed one.
// Accepted connections are left alone: they go on reading and answering, so this object must
// outlive their handlers.
void TControlChannel::Stop()
{
    asio::error_code Ignored;
    Acceptor.close(Ignored);
    Retry.cancel();
}

void TControlChannel::StartAccept()
{
    Acceptor.async_accept([this](const asio::error_code& Error, asio::ip::tcp::socket Socket) {
        // The is_open test catches an accept that completed before Stop but whose handler was
        // still queued; the timer's handler below needs the same test for the same reason.
        if (Error == asio::error::operation_aborted || !Acceptor.is_open()) {
            return;
        }
        if (Error) {
            // Out of descriptors, most likely: the connection waits in the backlog, and accepting
            // again at once would spin.
            Retry.expires_after(TDaemon::ACCEPT_RETRY);
            Retry.async_wait([this](const asio::error_code& Cancelled) {
                if (!Cancelled && Acceptor.is_open()) {
                    StartAccept();
                }
            });
            return;
        }
        // Watchers no longer count in Reading but still use up the limit, hence the sum.
        if (*Reading + Daemon.WatcherCount() >= MAX_CONNECTIONS) {
            ++RefusedCount;
            // A fresh socket's send buffer takes the line without waiting.
            static constexpr char Full[] = "fail too many control connections\n";
            asio::error_code Ignored;
            Socket.non_blocking(true, Ignored);
            Socket.write_some(asio::buffer(Full, sizeof Full - 1), Ignored);
            CloseSocket(Socket, false);
        } else {
            ReadLine(std::make_shared<TConnection>(std::move(Socket), Reading));
        }
        // Comes after the new connection has counted itself, so the next accept is measured
        // against the right number.
        StartAccept();
    });
}

void TControlChannel::ReadLine(const std::shared_ptr<TConnection>& Connection)
{
    asio::async_read_until(Connection->Socket, Connection->Input, '\n',
                           [this, Connection](const asio::error_code& Error, size_t) {
                               if (Error) {
                                   return; // closed, or a line beyond MAX_LINE: the connection goes
                               }
                               std::string Line;
                               std::istream Stream(&Connection->Input);
                               // Takes one line out of Input and leaves the rest for the next
                               // ReadLine.
                               std::getline(Stream, Line);
                               if (!Line.empty() && Line.back() == '\r') {
                                   Line.pop_back();
                               }
                               if (IsWatch(Line)) {
                                   // Connection ends with this handler and gives its place in
                                   // Reading back; whatever Input holds after the watch line goes
                                   // with it.
                                   Daemon.Watch(std::move(Connection->Socket));
                                   return;
                               }
                               Connection->Answer = Execute(Line) + "\n";
                               asio::async_write(Connection->Socket, asio::buffer(Connection->Answer),
                                                 [this, Connection](const asio::error_code& WriteError, size_t) {
                                                     if (!WriteError) {
                                                         // Reads on only once the answer is out, so Answer is
                                                         // never replaced while it is being written.
                                                         ReadLine(Connection);
                                                     }
                                                 });
                           });
}

// after N COMMAND...: arms COMMAND for the daemon to run once the N-th client request from now
// has been handled; after off disarms. A test can so fault a client at an exact point of its
// sequence instead of hoping to land there by sleeping.
std::string TControlChannel::After(const std::vector<std::string>& Words)
{
    if (Words.size() == 2 && Words[1] == "off") {
        Daemon.ArmAfter(0, {});
        return "ok";
    }
    if (Words.size() < 3) {
        throw ECommand("usage: after N COMMAND... | after off");
    }
    // N starts at 1, as a count of 0 is what "after off" passes to disarm.
    const uint64_t Requests = Number(Words, 1, 1, MAX_AFTER_REQUESTS);
    // Only these two names are refused here; the other words go to the daemon unchecked, joined by
    // single spaces.
    if (Words[2] == "after" || Words[2] == "watch") {
        throw ECommand("cannot run " + Words[2] + " later");
    }
    std::string Command = Words[2];
    for (size_t i = 3; i < Words.size(); ++i) {
        Command += " " + Words[i];
    }
    Daemon.ArmAfter(Requests, Command);
    return "ok";
}

// Returns the answer without its newline, which ReadLine adds. Each command checks its words
// before it acts, so a malformed one changes nothing; keep that order in new commands.
std::string TControlChannel::Execute(const std::string& Line)
{
    std::istringstream Stream(Line);
    std::vector<std::string> Words;
    for (std::string Word; Stream >> Word;) {
        Words.push_back(Word);
    }
    // A blank line must end here, as Words[0] below needs a word.
    if (Words.empty()) {
        return "fail empty command";
    }
    const std::string& Command = Words[0];
    TFaults& Faults = Daemon.Faults();
    try {
        if (Command == "help") {
            Expect(Words, 0, "help");
            return "ok state input drop pause restart delay mute hide error always-answer split inject flood clear "
                   "watch after";
        }
        if (Command == "state") {
            Expect(Words, 0, "state");
            return "ok " + Daemon.State().dump();
        }
        if (Command == "input") {
            Expect(Words, 3, "input a|b MASK LEVELS");
            if (Words[1] != "a" && Words[1] != "b") {
                throw ECommand("port must be a or b");
            }
            // The bound of 0xFF means that the cast cuts nothing off.
            const auto Mask = static_cast<uint8_t>(Number(Words, 2, 0, 0xFF));
            const auto Levels = static_cast<uint8_t>(Number(Words, 3, 0, 0xFF));
            Daemon.SetInputLevels(Words[1] == "a" ? 0 : 1, Mask, Levels);
            return "ok";
        }
        if (Command == "drop") {
            if (Words.size() != 2 || (Words[1] != "graceful" && Words[1] != "reset")) {
                throw ECommand("expected graceful or reset");
            }
            return "ok dropped " + std::to_string(Daemon.DropClients(Words[1] == "reset"));
        }
        if (Command == "pause" || Command == "restart") {
            Expect(Words, 1, Command == "pause" ? "pause MS" : "restart MS");
            const auto Milliseconds = static_cast<uint32_t>(Number(Words, 1, 0, MAX_MILLISECONDS));
            // A restart is "drop graceful" followed by a pause. The number is parsed before this,
            // so a bad one drops nobody.
            const size_t Dropped = Command == "restart" ? Daemon.DropClients(false) : 0;
            Daemon.PauseListening(Milliseconds);
            return Command == "restart" ? "ok dropped " + std::to_string(Dropped) : "ok";
        }
        if (Command == "delay") {
            Expect(Words, 1, "delay MS");
            Faults.DelayMs = static_cast<uint32_t>(Number(Words, 1, 0, MAX_MILLISECONDS));
            return "ok";
        }
        if (Command == "hide") {
            Expect(Words, 1, "hide MS");
            Daemon.HideBoard(std::chrono::milliseconds(Number(Words, 1, 0, MAX_MILLISECONDS)));
            return "ok";
        }
        if (Command == "mute") {
            Faults.Mute = Switch(Words);
            return "ok";
        }
        if (Command == "error") {
            Expect(Words, 1, "error 0-3|off");
            // Off is -1 because 0 is itself a code that can be asked for.
            Faults.ErrorCode = Words[1] == "off" ? -1 : static_cast<int>(Number(Words, 1, 0, 3));
            return "ok";
        }
        if (Command == "always-answer") {
            Faults.AlwaysAnswer = Switch(Words);
            return "ok";
        }
        if (Command == "split") {
            Faults.Split = Switch(Words);
            return "ok";
        }
        if (Command == "clear") {
            Expect(Words, 0, "clear");
            // Puts delay, mute, error, always-answer and split back to their defaults. A pause, a
            // hidden board and an armed command are set by calls on the daemon, and none is made
            // here to undo them.
            Faults = TFaults{};
            return "ok";
        }
        if (Command == "inject") {
            const TByteArray Bytes = Hex(Words);
            const size_t Clients = Daemon.Inject(Bytes);
            return "ok injected " + std::to_string(Bytes.size()) + " bytes to " + std::to_string(Clients) + " clients";
        }
        if (Command == "watch") {
            // ReadLine hands over a lone watch before Execute, so one that gets here has extra
            // words or came without a connection to hand over.
            throw ECommand(Words.size() > 1 ? "takes no arguments" : "only on a control connection");
        }
        if (Command == "after") {
            return After(Words);
        }
        if (Command == "flood") {
            Expect(Words, 1, "flood N");
            const uint64_t Count = Number(Words, 1, 0, MAX_FLOOD);
            return "ok flooding " + std::to_string(Count) + " to " + std::to_string(Daemon.Flood(Count)) + " clients";
        }
    } catch (const ECommand& Error) {
        // "delay 5 6" gives "fail delay: usage: delay MS".
        return "fail " + Command + ": " + Error.what();
    }
    // Reached only when no name matched, as each branch above returns or throws.
    return "fail unknown command " + Command + " (try help)";
}
