#include "sim/ControlChannel.h"

#include <sstream>
#include <stdexcept>
#include <vector>

#include "sim/Daemon.h"

struct TControlChannel::TConnection {
    explicit TConnection(asio::ip::tcp::socket Socket) : Socket(std::move(Socket)), Input(MAX_LINE) {}
    asio::ip::tcp::socket Socket;
    asio::streambuf Input;
    std::string Answer;
};

namespace {

class ECommand : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

uint64_t Number(const std::vector<std::string>& Words, size_t Index, uint64_t Max)
{
    if (Index >= Words.size()) {
        throw ECommand("missing argument");
    }
    size_t Used = 0;
    uint64_t Value = 0;
    try {
        Value = std::stoull(Words[Index], &Used, 0);
    } catch (const std::exception&) {
        throw ECommand("not a number: " + Words[Index]);
    }
    if (Used != Words[Index].size() || Words[Index][0] == '-' || Value > Max) {
        throw ECommand("bad number: " + Words[Index]);
    }
    return Value;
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

TByteArray Hex(const std::vector<std::string>& Words)
{
    std::string Digits;
    for (size_t i = 1; i < Words.size(); ++i) {
        Digits += Words[i];
    }
    if (Digits.empty() || Digits.size() % 2 != 0) {
        throw ECommand("expected an even number of hex digits");
    }
    TByteArray Bytes;
    for (size_t i = 0; i < Digits.size(); i += 2) {
        const std::string Pair = Digits.substr(i, 2);
        if (Pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            throw ECommand("not hex: " + Pair);
        }
        Bytes.push_back(static_cast<uint8_t>(std::stoul(Pair, nullptr, 16)));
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

}  // namespace

TControlChannel::TControlChannel(asio::io_context& Io, const asio::ip::tcp::endpoint& Endpoint, TDaemon& Daemon)
    : Acceptor(Io, Endpoint, true), Port(Acceptor.local_endpoint().port()), Daemon(Daemon)
{
    StartAccept();
}

void TControlChannel::Stop()
{
    asio::error_code Ignored;
    Acceptor.close(Ignored);
}

void TControlChannel::StartAccept()
{
    Acceptor.async_accept([this](const asio::error_code& Error, asio::ip::tcp::socket Socket) {
        if (Error == asio::error::operation_aborted || !Acceptor.is_open()) {
            return;
        }
        if (!Error) {
            ReadLine(std::make_shared<TConnection>(std::move(Socket)));
        }
        StartAccept();
    });
}

void TControlChannel::ReadLine(const std::shared_ptr<TConnection>& Connection)
{
    asio::async_read_until(
        Connection->Socket, Connection->Input, '\n',
        [this, Connection](const asio::error_code& Error, size_t) {
            if (Error) {
                return;  // closed, or a line beyond MAX_LINE: the connection goes
            }
            std::string Line;
            std::istream Stream(&Connection->Input);
            std::getline(Stream, Line);
            if (!Line.empty() && Line.back() == '\r') {
                Line.pop_back();
            }
            if (IsWatch(Line)) {
                Daemon.Watch(std::move(Connection->Socket));
                return;
            }
            Connection->Answer = Execute(Line) + "\n";
            asio::async_write(Connection->Socket, asio::buffer(Connection->Answer),
                              [this, Connection](const asio::error_code& WriteError, size_t) {
                                  if (!WriteError) {
                                      ReadLine(Connection);
                                  }
                              });
        });
}

std::string TControlChannel::Execute(const std::string& Line)
{
    std::istringstream Stream(Line);
    std::vector<std::string> Words;
    for (std::string Word; Stream >> Word;) {
        Words.push_back(Word);
    }
    if (Words.empty()) {
        return "fail empty command";
    }
    const std::string& Command = Words[0];
    TFaults& Faults = Daemon.Faults();
    try {
        if (Command == "help") {
            return "ok state input drop pause restart delay mute error always-answer split inject flood clear watch";
        }
        if (Command == "state") {
            return "ok " + Daemon.State().dump();
        }
        if (Command == "input") {
            const int Port = Words.size() > 1 && Words[1] == "a" ? 0 : Words.size() > 1 && Words[1] == "b" ? 1 : -1;
            if (Port < 0) {
                throw ECommand("port must be a or b");
            }
            const auto Mask = static_cast<uint8_t>(Number(Words, 2, 0xFF));
            const auto Levels = static_cast<uint8_t>(Number(Words, 3, 0xFF));
            Daemon.SetInputLevels(Port, Mask, Levels);
            return "ok";
        }
        if (Command == "drop") {
            if (Words.size() != 2 || (Words[1] != "graceful" && Words[1] != "reset")) {
                throw ECommand("expected graceful or reset");
            }
            return "ok dropped " + std::to_string(Daemon.DropClients(Words[1] == "reset"));
        }
        if (Command == "pause" || Command == "restart") {
            const auto Milliseconds = static_cast<uint32_t>(Number(Words, 1, 3600000));
            const size_t Dropped = Command == "restart" ? Daemon.DropClients(false) : 0;
            Daemon.PauseListening(Milliseconds);
            return Command == "restart" ? "ok dropped " + std::to_string(Dropped) : "ok";
        }
        if (Command == "delay") {
            Faults.DelayMs = static_cast<uint32_t>(Number(Words, 1, 3600000));
            return "ok";
        }
        if (Command == "mute") {
            Faults.Mute = Switch(Words);
            return "ok";
        }
        if (Command == "error") {
            Faults.ErrorCode = Words.size() == 2 && Words[1] == "off" ? -1 : static_cast<int>(Number(Words, 1, 3));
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
            Faults = TFaults{};
            return "ok";
        }
        if (Command == "inject") {
            const TByteArray Bytes = Hex(Words);
            const size_t Clients = Daemon.Inject(Bytes);
            return "ok injected " + std::to_string(Bytes.size()) + " bytes to " + std::to_string(Clients) + " clients";
        }
        if (Command == "watch") {
            throw ECommand(Words.size() > 1 ? "takes no arguments" : "only on a control connection");
        }
        if (Command == "flood") {
            const uint64_t Count = Number(Words, 1, 1'000'000'000);
            return "ok flooding " + std::to_string(Count) + " to " + std::to_string(Daemon.Flood(Count)) + " clients";
        }
    } catch (const ECommand& Error) {
        return "fail " + Command + ": " + Error.what();
    }
    return "fail unknown command " + Command + " (try help)";
}
