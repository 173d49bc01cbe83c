/*
 * Builds the control page and the sign-in page as complete HTML strings, with helpers that append
 * to one buffer they take by reference. Each renderer writes the head first, then the body; the
 * control page adds one section per socket from the same context. Small text helpers turn a
 * socket's record and timer into sentences, where an empty result means there is nothing to show
 * and its element is hidden. Sentences built from the state, a flash or an error are kept
 * unescaped and pass EscapeHtml once, as they enter the markup.
 */
#include "web/Page.h"

#include <string_view>

#include "web/Html.h"

// app.js renders the same texts from the event stream (sinceText, lastText, timerText): a change
// of a text here goes there too.

namespace {

// The sockets in page order. The view holds four characters and no terminator, so a flash whose
// Socket is 0 is not found in it, which RenderControlPage relies on.
constexpr std::string_view Letters = "abcd";

// Takes only a lower-case letter: 'c' is 'a' + 2, so it gives 'A' + 2, 'C'.
char Upper(char Socket)
{
    return static_cast<char>(Socket - 'a' + 'A');
}

// Action 1 is On and any other value reads as Off. The buttons, the busy line and the last-press
// line share this wording.
std::string Caption(char Socket, int32_t Action)
{
    return std::string(1, Upper(Socket)) + (Action == 1 ? " On" : " Off");
}

// AppendSocket uses the result both as the visible word and as a CSS class, so a changed word
// changes what a style rule can select. An unreadable record gives "unknown" whatever Record
// holds.
const char* StateWord(const TWebState& State, const TSocketRecord& Record)
{
    if (!State.RecordReadable)
        return "unknown";
    switch (Record.State) {
    case ESocketState::On: return "on";
    case ESocketState::Off: return "off";
    case ESocketState::Unknown: break;
    }
    return "unknown";
}

std::string SinceText(const TWebState& State, const TSocketRecord& Record, int64_t NowMs)
{
    // Tested before SinceMs: a record that could not be read says nothing of presses, so a zero in
    // it must not be shown as "no press".
    if (!State.RecordReadable)
        return "the record of presses cannot be read";
    if (Record.SinceMs == 0)
        return "no press since the machine started";
    std::string Text = "since " + FormatClock(Record.SinceMs, NowMs);
    if (!Record.SinceProgram.empty())
        Text += ", by " + Record.SinceProgram;
    return Text;
}

// The last press, when it did not end as asked: the state line alone does not say so.
std::string LastText(const TWebState& State, char Socket, const TSocketRecord& Record, int64_t NowMs)
{
    if (!State.RecordReadable || (Record.Result != EPressOutcome::Failed && Record.Result != EPressOutcome::CutShort))
        return {};
    std::string Text = "Last press, " + Caption(Socket, Record.Action) + " at " + FormatClock(Record.WhenMs, NowMs);
    if (!Record.Program.empty())
        Text += " by " + Record.Program;
    // Only Failed and CutShort get past the test above, so the second text can stand for CutShort.
    // Another outcome let through would need a text of its own.
    Text += Record.Result == EPressOutcome::Failed ? ": failed, nothing was pressed."
                                                  : ": cut short, the state is unknown.";
    return Text;
}

// Empty without a timer, which hides the Cancel button too, as both sit in one box. An overdue
// timer has its own wording, since its time has passed while the Off is still to come.
std::string TimerText(const TSocketView& Socket, int64_t NowMs)
{
    if (!Socket.UntilMs)
        return {};
    std::string At = FormatClock(*Socket.UntilMs, NowMs);
    if (Socket.Overdue)
        return "overdue: the Off due at " + At + " waits for the board";
    return "on until " + At;
}

// Adds an attribute, so call it while the tag is still open, before its '>' is written.
void Hidden(std::string& Out, const std::string& Text)
{
    if (Text.empty())
        Out += " hidden";
}

// Only Value is escaped; Name must be a literal that needs no escaping.
void AppendHiddenField(std::string& Out, std::string_view Name, std::string_view Value)
{
    Out += "<input type=\"hidden\" name=\"";
    Out += Name;
    Out += "\" value=\"";
    Out += EscapeHtml(Value);
    Out += "\">";
}

// A form that posts to Action with the socket, the state (when not empty) and the form token.
void AppendFormStart(std::string& Out, std::string_view Action, std::string_view Class, char Socket,
                     std::string_view State, const std::string& Token)
{
    // The form is left open: the caller adds its buttons or inputs and the closing tag. Action and
    // Class go in unescaped, so they must be literals too.
    Out += "<form method=\"post\" action=\"";
    Out += Action;
    Out += "\" class=\"";
    Out += Class;
    Out += "\">";
    // The view covers the one character of the parameter itself; it is copied into Out before this
    // function returns.
    AppendHiddenField(Out, "socket", std::string_view(&Socket, 1));
    if (!State.empty())
        AppendHiddenField(Out, "state", State);
    AppendHiddenField(Out, "csrf", Token);
}

// Title goes in unescaped, so callers pass literals. Script adds app.js together with the token it
// needs; without it Token is not used at all.
void AppendHead(std::string& Out, std::string_view Title, const std::string& Token, bool Script)
{
    Out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta name=\"color-scheme\" content=\"light\">\n"
           // The service's Referrer-Policy header is same-origin too; the page says so itself for
           // a reverse proxy in front of it that sets no-referrer, under which a browser sends a
           // form's POST, and a fetch of the page's own origin, with "Origin: null", which the
           // service cannot tell from another site's and refuses. The page's policy wins.
           "<meta name=\"referrer\" content=\"same-origin\">\n"
           "<meta name=\"theme-color\" content=\"#1f5f9f\">\n";
    if (Script) {
        Out += "<meta name=\"form-token\" content=\"";
        Out += EscapeHtml(Token);
        Out += "\">\n";
    }
    Out += "<title>";
    Out += Title;
    Out += "</title>\n"
           "<link rel=\"stylesheet\" href=\"/style.css\">\n"
           "<link rel=\"icon\" href=\"/icon.svg\" type=\"image/svg+xml\">\n"
           "<link rel=\"apple-touch-icon\" href=\"/icon-192.png\">\n"
           "<link rel=\"manifest\" href=\"/manifest.webmanifest\">\n";
    if (Script)
        Out += "<script src=\"/app.js\" defer></script>\n";
    Out += "</head>\n";
}

// Writes every part of the section whatever the state, hiding or leaving empty what has nothing to
// say, so that the structure stays the same from one rendering to the next.
void AppendSocket(std::string& Out, const TPageContext& Context, char Socket)
{
    const TWebState& State = Context.State;
    const TSocketView& View = State.Sockets[RecordIndex(Socket)];
    const TSocketRecord& Record = View.Record;
    const std::string& Token = Context.FormToken;
    std::string Id = std::string("socket-") + Socket;
    char Name = Upper(Socket);

    // The section is labelled by its heading through this id: for socket a, "socket-a" and
    // "socket-a-name".
    Out += "<section id=\"" + Id + "\" class=\"socket\" aria-labelledby=\"" + Id + "-name\">\n";
    Out += "<h2 id=\"" + Id + "-name\">Socket " + Name + "</h2>\n";

    const char* Word = StateWord(State, Record);
    Out += "<p class=\"line\"><strong class=\"state ";
    Out += Word;
    Out += "\">";
    Out += Word;
    Out += "</strong> <span class=\"assumed\">(assumed)</span> <span class=\"since\">";
    Out += EscapeHtml(SinceText(State, Record, Context.NowMs));
    Out += "</span></p>\n";

    std::string Last = LastText(State, Socket, Record, Context.NowMs);
    Out += "<p class=\"last\"";
    Hidden(Out, Last);
    Out += ">" + EscapeHtml(Last) + "</p>\n";

    std::string Timer = TimerText(View, Context.NowMs);
    // The box holds both the timer's text and its Cancel form, so one hidden attribute covers
    // them.
    Out += "<div class=\"timerbox\"";
    Hidden(Out, Timer);
    Out += "><p class=\"timer" + std::string(View.Overdue ? " overdue" : "") + "\">" + EscapeHtml(Timer) + "</p>";
    AppendFormStart(Out, "/cancel", "cancel", Socket, "", Token);
    Out += "<button type=\"submit\">Cancel<span class=\"vh\"> the timer of ";
    Out += Name;
    Out += "</span></button></form></div>\n";

    std::string Outcome;
    std::string OutcomeClass;
    // A press under way wins over the flash, which tells of an earlier one. A flash for another
    // socket leaves this line empty; that socket's own section shows it.
    if (View.Pressing) {
        Outcome = "Pressing " + Caption(Socket, View.Pressing->Action) + "\xE2\x80\xA6";
        OutcomeClass = " busy";
    } else if (Context.Flash && Context.Flash->Socket == Socket) {
        Outcome = Context.Flash->Text;
        OutcomeClass = Context.Flash->Good ? " good" : " bad";
    }
    Out += "<p class=\"outcome" + OutcomeClass + "\" role=\"status\" aria-live=\"polite\">" + EscapeHtml(Outcome) +
           "</p>\n";

    Out += "<div class=\"presses\">";
    // On and Off are separate forms because the state is a hidden field, fixed for each form.
    for (int32_t Action : {1, 0}) {
        AppendFormStart(Out, "/press", "press", Socket, Action == 1 ? "on" : "off", Token);
        Out += "<button type=\"submit\" class=\"";
        Out += Action == 1 ? "on" : "off";
        Out += "\">" + Caption(Socket, Action) + "</button></form>";
    }
    Out += "</div>\n";

    Out += "<fieldset class=\"while\"><legend>";
    Out += Name;
    Out += " on for a while</legend>\n";
    // One form serves all the durations: a browser posts only the button that was clicked, so "15
    // min" sends for=900 and "2 h" sends for=7200, each with the hidden state "on".
    AppendFormStart(Out, "/press", "durations", Socket, "on", Token);
    for (int64_t Seconds : PAGE_DURATIONS)
        Out += "<button type=\"submit\" name=\"for\" value=\"" + std::to_string(Seconds) + "\">" +
               DurationText(Seconds) + "</button>";
    Out += "</form>\n";
    AppendFormStart(Out, "/press", "custom", Socket, "on", Token);
    // The socket's letter keeps the id unique among the four sections, so each label finds its own
    // field. The limits only guide the browser; FormPress checks the number again.
    Out += "<label for=\"minutes-" + std::string(1, Socket) + "\">Minutes</label>"
           "<input type=\"number\" id=\"minutes-" + std::string(1, Socket) +
           "\" name=\"minutes\" min=\"1\" max=\"" + std::to_string(PAGE_MAX_MINUTES) +
           "\" step=\"1\" inputmode=\"numeric\" required>"
           "<button type=\"submit\">Start</button></form>\n";
    Out += "</fieldset>\n</section>\n";
}

} // namespace

// Tries whole hours first, then whole minutes: 7200 gives "2 h", while 5400 is no multiple of 3600
// and gives "90 min".
std::string DurationText(int64_t Seconds)
{
    if (Seconds % 3600 == 0)
        return std::to_string(Seconds / 3600) + " h";
    if (Seconds % 60 != 0)
        return std::to_string(Seconds) + " s";
    return std::to_string(Seconds / 60) + " min";
}

std::string RenderControlPage(const TPageContext& Context)
{
    const TWebState& State = Context.State;
    std::string Out;
    // Only spares reallocations while the page grows; a longer page still fits.
    Out.reserve(16384);
    AppendHead(Out, "Plonder", Context.FormToken, true);
    Out += "<body>\n<header class=\"top\">\n<h1>Plonder</h1>\n";
    if (Context.SignOutShown) {
        Out += "<form method=\"post\" action=\"/signout\" class=\"signout\">";
        AppendHiddenField(Out, "csrf", Context.FormToken);
        Out += "<button type=\"submit\">Sign out</button></form>\n";
    }
    Out += "</header>\n<main>\n";

    // The UID and the problem are both optional, so the sentence reads well without either: "The
    // board cannot be reached."
    std::string Board = State.Board.UID.empty() ? "The board" : "The board " + State.Board.UID;
    if (State.Board.Reachable)
        Board += " can be reached.";
    else
        Board += " cannot be reached" + (State.Board.Problem.empty() ? "." : ": " + State.Board.Problem);
    Out += "<p id=\"board\" class=\"board " + std::string(State.Board.Reachable ? "good" : "bad") +
           "\" role=\"status\" aria-live=\"polite\">" + EscapeHtml(Board) + "</p>\n";
    Out += "<p id=\"stream\" class=\"stream\" role=\"status\" aria-live=\"polite\"></p>\n";

    std::string General;
    // A flash of one of the four sockets is shown in that socket's section; this line takes the
    // others, so no outcome appears twice.
    if (Context.Flash && Letters.find(Context.Flash->Socket) == std::string_view::npos)
        General = Context.Flash->Text;
    Out += "<p id=\"flash\" class=\"flash " + std::string(Context.Flash && Context.Flash->Good ? "good" : "bad") +
           "\" role=\"status\" aria-live=\"polite\"";
    Hidden(Out, General);
    Out += ">" + EscapeHtml(General) + "</p>\n";

    Out += "<div class=\"sockets\">\n";
    for (char Socket : Letters)
        AppendSocket(Out, Context, Socket);
    Out += "</div>\n<p class=\"note\">The sockets give no feedback: each state is the last press made on this "
           "machine.</p>\n</main>\n</body>\n</html>\n";
    return Out;
}

// Loads no script, so the form token is in the hidden field alone and not in a meta tag.
std::string RenderSignInPage(const TSignInContext& Context)
{
    std::string Out;
    AppendHead(Out, "Sign in \xE2\x80\x93 Plonder", Context.FormToken, false);
    Out += "<body>\n<header class=\"top\">\n<h1>Plonder</h1>\n</header>\n<main class=\"signin\">\n"
           "<p>Sign in to switch the sockets.</p>\n"
           "<form id=\"signin\" method=\"post\" action=\"/signin\">";
    AppendHiddenField(Out, "csrf", Context.FormToken);
    // There is one user; the name lets a password manager keep the password for the page.
    Out += "\n<input type=\"text\" name=\"username\" value=\"plonder\" autocomplete=\"username\" hidden>"
           "\n<label for=\"password\">Password</label>\n"
           "<input type=\"password\" name=\"password\" id=\"password\" autocomplete=\"current-password\" required";
    // The input's tag is still open here and is closed below. The id refers to the error
    // paragraph, which is written even when it is empty.
    if (!Context.Error.empty())
        Out += " aria-invalid=\"true\" aria-describedby=\"error\"";
    Out += ">\n<p id=\"error\" class=\"error\" role=\"alert\">" + EscapeHtml(Context.Error) + "</p>\n"
           "<button type=\"submit\">Sign in</button>\n</form>\n</main>\n</body>\n</html>\n";
    return Out;
}
