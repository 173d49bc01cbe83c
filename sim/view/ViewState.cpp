/*
 * Parses the simulator's JSON lines into a TViewState. ApplySnapshot replaces the state from a
 * full answer and is what sets Connected; ApplyEvent then adjusts single fields, and Disconnect
 * resets them. On malformed input both parsers return false and leave the state as it was, and
 * TWatchClient then drops the connection and tries again.
 */
#include "sim/view/ViewState.h"

#include <nlohmann/json.hpp>

int LineIndex(const std::string& Name)
{
    if (Name.size() != 2 || (Name[0] != 'a' && Name[0] != 'b') || Name[1] < '0' || Name[1] > '7') {
        return -1;
    }
    // Port a fills 0 to 7 and port b 8 to 15: "b1" gives 1 * 8 + 1 = 9.
    return (Name[0] - 'a') * 8 + (Name[1] - '0');
}

namespace {

int SocketIndex(const std::string& Name)
{
    return Name.size() == 1 && Name[0] >= 'A' && Name[0] <= 'D' ? Name[0] - 'A' : -1;
}

} // namespace

bool TViewState::ApplySnapshot(const std::string& Answer)
{
    if (Answer.rfind("ok ", 0) != 0) {
        return false;
    }
    try {
        const auto Snapshot = nlohmann::json::parse(Answer.substr(3));
        // Filled aside and assigned at the end, so a missing or mistyped field cannot leave half a
        // snapshot behind. Sockets and lines the answer does not name stay false.
        TViewState Next;
        for (const auto& [Name, On] : Snapshot.at("sockets").items()) {
            const int Index = SocketIndex(Name);
            if (Index >= 0) {
                Next.Sockets[static_cast<size_t>(Index)] = On.get<bool>();
            }
        }
        for (const auto& [Name, Held] : Snapshot.at("lines").items()) {
            const int Index = LineIndex(Name);
            if (Index >= 0) {
                Next.Lines[static_cast<size_t>(Index)] = Held.get<bool>();
            }
        }
        Next.Clients = Snapshot.at("clients").get<int>();
        // The answer is not read for a last press, so the old one is carried over.
        Next.LastPress = LastPress;
        Next.Connected = true;
        *this = Next;
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

bool TViewState::ApplyEvent(const std::string& Line)
{
    try {
        const auto Event = nlohmann::json::parse(Line);
        const std::string Kind = Event.at("event").get<std::string>();
        if (Kind == "line") {
            const int Index = LineIndex(Event.at("line").get<std::string>());
            if (Index >= 0) {
                Lines[static_cast<size_t>(Index)] = Event.at("held").get<bool>();
            }
        } else if (Kind == "socket") {
            const int Index = SocketIndex(Event.at("socket").get<std::string>());
            if (Index >= 0) {
                Sockets[static_cast<size_t>(Index)] = Event.at("on").get<bool>();
            }
        } else if (Kind == "press") {
            // "applied" may be absent and then counts as true; when false, "C On, held 301 ms"
            // gets " (ignored)" after it.
            LastPress = Event.at("sockets").get<std::string>() + " " + Event.at("action").get<std::string>() +
                        ", held " + std::to_string(Event.at("hold_ms").get<long>()) + " ms" +
                        (Event.value("applied", true) ? "" : " (ignored)");
        } else if (Kind == "connect") {
            ++Clients;
        } else if (Kind == "disconnect") {
            Clients = Clients > 0 ? Clients - 1 : 0;
        }
        // Also reached for unfamiliar kinds and names, so they do not cost the connection.
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

void TViewState::Disconnect()
{
    // Kept so that the panel can show the press again once a new snapshot has arrived.
    const std::string Last = LastPress;
    *this = TViewState{};
    LastPress = Last;
}
