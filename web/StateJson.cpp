/*
 * Turns a TWebState into the JSON text that clients read. StateJson and SocketJson both build a
 * socket's object through SocketOf, so the two have the same fields and rules. The small helpers
 * above it turn enums and zero or empty values into words and nulls. JsonText then makes the text,
 * for error answers too. Nothing here keeps state between calls.
 */
#include "web/StateJson.h"

namespace {

using json = nlohmann::ordered_json;

json OrNull(int64_t Ms)
{
    return Ms != 0 ? json(Ms) : json(nullptr);
}

json OrNull(const std::string& Text)
{
    return !Text.empty() ? json(Text) : json(nullptr);
}

const char* StateWord(ESocketState State)
{
    switch (State) {
    case ESocketState::On:
        return "on";
    case ESocketState::Off:
        return "off";
    case ESocketState::Unknown:
        break;
    }
    return "unknown";
}

const char* ResultWord(EPressOutcome Result)
{
    switch (Result) {
    case EPressOutcome::Done:
        return "done";
    case EPressOutcome::CutShort:
        return "cut short";
    case EPressOutcome::Failed:
    case EPressOutcome::None:
        // None ends up as "failed" too, but SocketOf leaves "last" null for it and does not ask
        // for its word.
        break;
    }
    return "failed";
}

const char* ActionWord(int32_t Action)
{
    return Action != 0 ? "on" : "off";
}

json SocketOf(const TWebState& State, size_t Index)
{
    const TSocketView& View = State.Sockets[Index];
    const TSocketRecord& Record = View.Record;
    // A record that cannot be read says nothing of any socket.
    const ESocketState Shown = State.RecordReadable ? Record.State : ESocketState::Unknown;
    // Index 2 gives "c" and "C". The timer and pressing fields don't come from the record, so they
    // are kept even when it cannot be read.
    json Socket = {
        {"socket", std::string(1, static_cast<char>('a' + Index))},
        {"label", std::string(1, static_cast<char>('A' + Index))},
        {"state", StateWord(Shown)},
        {"assumed", true},
        {"since", OrNull(Record.SinceMs)},
        {"by", OrNull(Record.SinceProgram)},
        {"until", View.UntilMs ? json(*View.UntilMs) : json(nullptr)},
        {"overdue", View.Overdue},
        {"pressing", View.Pressing ? json{{"action", ActionWord(View.Pressing->Action)}} : json(nullptr)},
        {"last", nullptr},
    };
    // "last" is already in the object as null, so setting it here keeps its place in the field
    // order.
    if (State.RecordReadable && Record.Result != EPressOutcome::None) {
        Socket["last"] = {{"action", ActionWord(Record.Action)},
                          {"result", ResultWord(Record.Result)},
                          {"when", OrNull(Record.WhenMs)},
                          {"by", OrNull(Record.Program)}};
    }
    if (!State.RecordReadable) {
        Socket["since"] = nullptr;
        Socket["by"] = nullptr;
    }
    return Socket;
}

} // namespace

nlohmann::ordered_json StateJson(const TWebState& State)
{
    json Sockets = json::array();
    for (size_t i = 0; i < State.Sockets.size(); ++i) {
        Sockets.push_back(SocketOf(State, i));
    }
    return {{"board", {{"reachable", State.Board.Reachable}, {"uid", State.Board.UID}, {"problem", State.Board.Problem}}},
            {"recordReadable", State.RecordReadable},
            {"sockets", std::move(Sockets)}};
}

nlohmann::ordered_json SocketJson(const TWebState& State, char Socket)
{
    return SocketOf(State, RecordIndex(Socket));
}

std::string JsonText(const nlohmann::ordered_json& Json)
{
    // An indent of -1 writes everything on one line, which the event stream's single "data:" line
    // relies on. The default error handler would throw on invalid UTF-8.
    return Json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ErrorJson(const std::string& Code, const std::string& Message)
{
    return JsonText(json{{"error", Code}, {"message", Message}});
}
