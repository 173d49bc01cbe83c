/*
 * Turns each HTTP request into a page, a redirect, a file, an event stream or a JSON answer.
 * Handle applies the checks common to all, then picks a route by path; routes that need a user ask
 * Identify who is calling, and those that change something also check a form token when a session
 * cookie signed the request in. Presses go to the board service and are answered later from its
 * callback, which sets the timer, has the record read again and only then replies. Each path
 * through a route must use its Reply exactly once, so a helper that has already answered tells its
 * caller to return.
 */
#include "web/Routes.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "notify/ServiceLog.h"
#include "web/AsciiLower.h"
#include "web/Assets.h"
#include "web/Page.h"
#include "web/StateJson.h"

namespace {

using json = nlohmann::ordered_json;

const char* const SESSION_COOKIE = "plonder-session";
const char* const SIGNIN_COOKIE = "plonder-signin";
const char* const TEXT = "text/plain; charset=utf-8";
const char* const HTML = "text/html; charset=utf-8";
const char* const JSON = "application/json";
// A sign-in form left open for more than an hour has lost its cookie and is refused as too old.
constexpr long SIGNIN_COOKIE_SECONDS = 3600;
// 24 hours, the same limit as PAGE_MAX_MINUTES: 1440 * 60 = 86400. The error texts of FormPress
// and ApiPress spell the number out, so they change with it.
constexpr long MAX_FOR_SECONDS = 86400;
constexpr unsigned REFUSALS_PER_MINUTE = 20;

// The media type of a Content-Type header, lower case, without its parameters.
std::string MediaType(const THttpRequest& Request)
{
    // "Application/JSON; charset=utf-8" gives "application/json". Without a semicolon find returns
    // npos and substr keeps the whole text; a missing header gives an empty type.
    const std::string Type = Lower(Request.Header("Content-Type").value_or(""));
    std::string Bare = Type.substr(0, Type.find(';'));
    while (!Bare.empty() && Bare.back() == ' ') {
        Bare.pop_back();
    }
    return Bare;
}

// Returns -1 for anything but a hex digit, so that Unescape can tell it from the digit 0.
int HexDigit(char C)
{
    if (C >= '0' && C <= '9') {
        return C - '0';
    }
    if (C >= 'a' && C <= 'f') {
        return C - 'a' + 10;
    }
    if (C >= 'A' && C <= 'F') {
        return C - 'A' + 10;
    }
    return -1;
}

// Undoes form encoding: '+' is a space and "%41" is 4 * 16 + 1 = 65, 'A'. A '%' without two hex
// digits after it makes the whole text invalid.
std::optional<std::string> Unescape(std::string_view Text)
{
    std::string Out;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '+') {
            Out += ' ';
        } else if (Text[i] == '%') {
            // Both digits must lie within the text: in "a%4" the '%' is at 1 and 1 + 2 is the
            // size, 3, so it is refused.
            if (i + 2 >= Text.size()) {
                return std::nullopt;
            }
            const int High = HexDigit(Text[i + 1]);
            const int Low = HexDigit(Text[i + 2]);
            if (High < 0 || Low < 0) {
                return std::nullopt;
            }
            Out += static_cast<char>(High * 16 + Low);
            i += 2;
        } else {
            Out += Text[i];
        }
    }
    return Out;
}

// application/x-www-form-urlencoded; nothing for a malformed body or a field given twice.
std::optional<std::map<std::string, std::string>> ParseForm(const std::string& Body)
{
    std::map<std::string, std::string> Fields;
    size_t At = 0;
    // At moves one past each '&' or past the end, which ends the loop. A trailing '&' leaves At
    // equal to the size for one more round with an empty pair, which is skipped. An empty body
    // gives an empty map.
    while (At <= Body.size() && !Body.empty()) {
        size_t End = Body.find('&', At);
        if (End == std::string::npos) {
            End = Body.size();
        }
        const std::string_view Pair(Body.data() + At, End - At);
        if (!Pair.empty()) {
            const size_t Equals = Pair.find('=');
            const auto Name = Unescape(Pair.substr(0, Equals));
            // A field without '=' counts as given with an empty value.
            const auto Value = Unescape(Equals == std::string_view::npos ? "" : Pair.substr(Equals + 1));
            // Names are compared after unescaping, so "a=1&%61=2" is also a field given twice.
            // Refusing it leaves no doubt about which value counts.
            if (!Name || !Value || !Fields.emplace(*Name, *Value).second) {
                return std::nullopt;
            }
        }
        At = End + 1;
    }
    return Fields;
}

// 'a' to 'd' of "a".."d" or "A".."D".
std::optional<char> SocketOf(const std::string& Text)
{
    if (Text.size() != 1) {
        return std::nullopt;
    }
    const char Socket = static_cast<char>(std::tolower(static_cast<unsigned char>(Text[0])));
    if (Socket < 'a' || Socket > 'd') {
        return std::nullopt;
    }
    return Socket;
}

std::optional<long> SecondsOf(const std::string& Text)
{
    // Five digits are enough for 86400 and keep stol from overflowing. A leading zero is refused,
    // which rules out "0" and "015" alike. FormPress uses this for minutes too and then applies
    // their lower limit.
    if (Text.empty() || Text.size() > 5 || Text[0] == '0' ||
        !std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; })) {
        return std::nullopt;
    }
    const long Seconds = std::stol(Text);
    if (Seconds < 1 || Seconds > MAX_FOR_SECONDS) {
        return std::nullopt;
    }
    return Seconds;
}

// A refusal in the words the page and the API give.
std::string Words(EPressAnswer Answer)
{
    switch (Answer) {
    case EPressAnswer::Done:
        return "done.";
    case EPressAnswer::Busy:
        return "Another program is pressing; nothing was pressed.";
    case EPressAnswer::Unreachable:
        return "The daemon or board cannot be reached; nothing was pressed.";
    case EPressAnswer::LineNotReady:
        return "The board keeps a line that its set-up cannot free; nothing was pressed.";
    case EPressAnswer::CutShort:
        break;
    }
    // CutShort ends here, and so would any value the switch does not know: the text that promises
    // least about the socket.
    return "The press was cut short; the socket's state is unknown.";
}

// Every response built here starts from this one, so it carries the security headers.
// Cache-Control is added last on purpose: Handle replaces the last header for the static files.
THttpResponse Answer(unsigned Status, const std::string& Type, std::string Body)
{
    THttpResponse Response{Status, Type, std::move(Body), {}};
    for (const auto& Header : TRequestChecks::SecurityHeaders()) {
        Response.Headers.push_back(Header);
    }
    Response.Headers.emplace_back("Cache-Control", "no-store");
    return Response;
}

THttpResponse ApiError(unsigned Status, const std::string& Code, const std::string& Message)
{
    return Answer(Status, JSON, ErrorJson(Code, Message));
}

// 303 makes the browser fetch Location with GET after a POST, so that reloading the page it lands
// on does not send the form again.
THttpResponse SeeOther(const std::string& Location)
{
    THttpResponse Response = Answer(303, TEXT, "");
    Response.Headers.emplace_back("Location", Location);
    return Response;
}

// Only for a press that failed. Busy is 409, since trying again may work; the two 503 answers mean
// that nothing was pressed; 502 is the case where the socket's state is not known.
THttpResponse PressError(EPressAnswer Got)
{
    switch (Got) {
    case EPressAnswer::Busy:
        return ApiError(409, "busy", Words(Got));
    case EPressAnswer::Unreachable:
        return ApiError(503, "unreachable", Words(Got));
    case EPressAnswer::LineNotReady:
        return ApiError(503, "line-not-ready", Words(Got));
    case EPressAnswer::CutShort:
    case EPressAnswer::Done:
        break;
    }
    return ApiError(502, "cut-short", Words(EPressAnswer::CutShort));
}

// The slash matters: "/apix" is not part of the API. The result also decides whether the refusals
// in Handle are JSON or plain text.
bool IsApi(const std::string& Path)
{
    return Path == "/api" || Path.rfind("/api/", 0) == 0;
}

// Wall-clock time, because the page shows it as clock times. Intervals, as in LogRefusal, use the
// steady clock, which does not jump when the time is set.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string RetryText(std::chrono::seconds Wait)
{
    return "Too many wrong passwords from this address; try again in " + std::to_string(Wait.count()) + " s.";
}

} // namespace

// The press callbacks keep this object's pointer until they have run, so it must outlive every
// press it has submitted.
TRoutes::TRoutes(TAuth& Auth_, const TRequestChecks& Checks_, TBoardService& Board_, TStateFeed& Feed_,
                 TTimers& Timers_, THttpServer& Server_, bool Tls_)
    : Auth(Auth_), Checks(Checks_), Board(Board_), Feed(Feed_), Timers(Timers_), Server(Server_), Tls(Tls_)
{
}

// Signing out passes an empty value and an age of 0, which makes the browser drop the cookie. The
// path and the other attributes stay the same, so that it replaces the one set at sign-in.
std::string TRoutes::SessionCookie(const std::string& Value, long MaxAgeSeconds) const
{
    return std::string(SESSION_COOKIE) + "=" + Value + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
           std::to_string(MaxAgeSeconds) + (Tls ? "; Secure" : "");
}

// Keeps a client from flooding the log: after 20 lines in a minute, refusals are only counted.
// With 25 refusals, 20 are logged and the next refusal after the minute is up first reports 25 -
// 20 = 5. Until another refusal comes, nothing reports them.
void TRoutes::LogRefusal(const std::string& Text)
{
    const auto Now = std::chrono::steady_clock::now();
    if (Now - RefusalMinute >= std::chrono::minutes(1)) {
        if (Refusals > REFUSALS_PER_MINUTE) {
            LogWarning(std::to_string(Refusals - REFUSALS_PER_MINUTE) + " further refusals in a minute were not logged");
        }
        RefusalMinute = Now;
        Refusals = 0;
    }
    if (++Refusals <= REFUSALS_PER_MINUTE) {
        LogWarning(Text);
    }
}

// Tries the session cookie, then lets everyone in if no password is set, then takes the bearer
// password where the caller allows it. Cookie and FormToken are set only together, from a live
// session; the other two ways leave both empty. BadBearer tells the caller why a password was not
// accepted.
TRoutes::TWho TRoutes::Identify(const THttpRequest& Request, bool TakeBearer)
{
    TWho Who;
    // A live session ends the search here, so an Authorization header sent along with it is not
    // tried and costs no attempt.
    if (const auto Cookie = Request.Cookie(SESSION_COOKIE)) {
        if (const auto FormToken = Auth.Session(*Cookie)) {
            Who.SignedIn = true;
            Who.Cookie = *Cookie;
            Who.FormToken = *FormToken;
            return Who;
        }
    }
    if (!Auth.PasswordSet()) {
        Who.SignedIn = true;
        return Who;
    }
    const auto Authorization = Request.Header("Authorization");
    // The scheme is compared without case; "bearer " is 7 characters long and the rest of the
    // header is the password as it stands.
    if (TakeBearer && Authorization && Lower(Authorization->substr(0, 7)) == "bearer ") {
        const TAuth::TAttempt Attempt = Auth.Try(Request.Client, std::string_view(*Authorization).substr(7));
        if (Attempt.Outcome == TAuth::EAttempt::Right) {
            Who.SignedIn = true;
        } else {
            // Only a wrong password is logged. One turned away by the limit is not, but both are
            // kept for the answer.
            if (Attempt.Outcome == TAuth::EAttempt::Wrong) {
                LogRefusal("a wrong password in an Authorization header from " + Request.ClientAddress);
            }
            Who.BadBearer = Attempt;
        }
    }
    return Who;
}

// The order matters. The host comes first, so a request under a foreign name reaches no route and
// no password check; then the origin of a POST; then the body's size, because a body over the
// limit was not kept and a route would see it as missing.
void TRoutes::Handle(const THttpRequest& Request, TReply Reply)
{
    const bool ForApi = IsApi(Request.Path);
    if (!Checks.HostAllowed(Request)) {
        const std::string Message = "This service does not answer to the host name " +
                                    Printable(Request.Header("Host").value_or("")) + ".";
        Reply.Send(ForApi ? ApiError(421, "unknown-host", Message) : Answer(421, TEXT, Message + "\n"));
        return;
    }
    const bool Get = Request.Method == "GET" || Request.Method == "HEAD";
    if (Request.Method == "POST" && !Checks.OriginAllowed(Request)) {
        LogRefusal("refused a POST to " + Printable(Request.Path) + " from another site (Origin " +
                   Printable(Request.Header("Origin").value_or("-")) + ", Sec-Fetch-Site " +
                   Printable(Request.Header("Sec-Fetch-Site").value_or("-")) + ") from " + Request.ClientAddress);
        const std::string Message = "A request from another site cannot change anything here.";
        Reply.Send(ForApi ? ApiError(403, "forbidden-origin", Message) : Answer(403, TEXT, Message + "\n"));
        return;
    }
    if (Request.BodyTooLarge) {
        const std::string Message = "The request's body is larger than " + std::to_string(HTTP_BODY_LIMIT) + " bytes.";
        Reply.Send(ForApi ? ApiError(413, "too-large", Message) : Answer(413, TEXT, Message + "\n"));
        return;
    }
    if (ForApi) {
        Api(Request, Reply);
        return;
    }
    // Answers 405 itself when the method is not allowed, so a caller that gets false has nothing
    // left to send.
    const auto Only = [&](bool Allowed, const char* Allow) {
        if (!Allowed) {
            THttpResponse Response = Answer(405, TEXT, "Method not allowed.\n");
            Response.Headers.emplace_back("Allow", Allow);
            Reply.Send(std::move(Response));
        }
        return Allowed;
    };
    const std::string& Path = Request.Path;
    if (Path == "/") {
        if (Only(Get, "GET, HEAD")) {
            Page(Request, Reply);
        }
    } else if (Path == "/signin") {
        if (Get) {
            SignInPage(Request, Reply, 200, "");
        } else if (Only(Request.Method == "POST", "GET, HEAD, POST")) {
            SignIn(Request, Reply);
        }
    } else if (Path == "/signout") {
        if (Only(Request.Method == "POST", "POST")) {
            SignOut(Request, Reply);
        }
    } else if (Path == "/press") {
        if (Only(Request.Method == "POST", "POST")) {
            FormPress(Request, Reply);
        }
    } else if (Path == "/cancel") {
        if (Only(Request.Method == "POST", "POST")) {
            FormCancel(Request, Reply);
        }
    } else if (Path == "/events") {
        if (Only(Get, "GET, HEAD")) {
            Events(Request, Reply);
        }
    } else if (const TAsset* Asset = FindAsset(Path)) {
        if (Only(Get, "GET, HEAD")) {
            THttpResponse Response = Answer(200, std::string(Asset->ContentType), std::string(Asset->Body));
            // Replaces the last header, the no-store that Answer added: a browser may keep these
            // files but must ask again before using them. It holds only while Answer adds
            // Cache-Control last.
            Response.Headers.back() = {"Cache-Control", "no-cache"};
            Reply.Send(std::move(Response));
        }
    } else {
        Reply.Send(Answer(404, TEXT, "Not found.\n"));
    }
}

void TRoutes::Page(const THttpRequest& Request, TReply& Reply)
{
    // The pages take no bearer password, only a session, since their forms need its token.
    TWho Who = Identify(Request, false);
    if (!Who.SignedIn) {
        Reply.Send(SeeOther("/signin"));
        return;
    }
    std::optional<std::string> NewCookie;
    // Signed in without a cookie happens only when no password is set; with one, Identify would
    // have refused above.
    if (!Who.Cookie) {
        // No password: a session all the same, for the forms' token.
        NewCookie = Auth.NewSession();
        Who.Cookie = NewCookie;
        Who.FormToken = Auth.Session(*NewCookie).value_or("");
    }
    std::optional<TPageFlash> Flash;
    // Taking the flash removes it from the session, so a reload shows the page without it.
    if (const auto Taken = Auth.TakeFlash(*Who.Cookie)) {
        Flash = TPageFlash{Taken->Socket, Taken->Text, Taken->Good};
    }
    // The context refers to the feed's state, not a copy of it, and is used up by the rendering on
    // the next line.
    const TPageContext Context{Feed.State(), Who.FormToken, Flash, Auth.PasswordSet(), NowMs()};
    THttpResponse Response = Answer(200, HTML, RenderControlPage(Context));
    if (NewCookie) {
        Response.Headers.emplace_back("Set-Cookie", SessionCookie(*NewCookie, std::chrono::duration_cast<std::chrono::seconds>(
                                                                                  TAuth::SESSION_IDLE)
                                                                                  .count()));
    }
    Reply.Send(std::move(Response));
}

void TRoutes::SignInPage(const THttpRequest&, TReply& Reply, unsigned Status, const std::string& Error,
                         std::optional<std::chrono::seconds> RetryAfter)
{
    // Without a password there is nothing to sign in to, and the control page opens by itself.
    if (!Auth.PasswordSet()) {
        Reply.Send(SeeOther("/"));
        return;
    }
    // A token of the form's own, in a cookie and in the form, so that no other site can sign a
    // browser in to a session of its choosing.
    const std::string Token = RandomToken();
    THttpResponse Response = Answer(Status, HTML, RenderSignInPage(TSignInContext{Token, Error}));
    Response.Headers.emplace_back("Set-Cookie", std::string(SIGNIN_COOKIE) + "=" + Token +
                                                    "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                                    std::to_string(SIGNIN_COOKIE_SECONDS) + (Tls ? "; Secure" : ""));
    if (RetryAfter) {
        Response.Headers.emplace_back("Retry-After", std::to_string(RetryAfter->count()));
    }
    Reply.Send(std::move(Response));
}

// Checks the cheap things first and the password last, so that a malformed or stale form does not
// count as an attempt. A refusal shows the form again with its reason and a fresh token.
void TRoutes::SignIn(const THttpRequest& Request, TReply& Reply)
{
    if (!Auth.PasswordSet()) {
        Reply.Send(SeeOther("/"));
        return;
    }
    if (MediaType(Request) != "application/x-www-form-urlencoded") {
        Reply.Send(Answer(415, TEXT, "The sign-in takes a form.\n"));
        return;
    }
    const auto Fields = ParseForm(Request.Body);
    const auto Cookie = Request.Cookie(SIGNIN_COOKIE);
    // The empty cookie is refused explicitly: an empty field would otherwise equal it and pass as
    // a match.
    if (!Fields || !Fields->count("csrf") || !Cookie || Cookie->empty() || !SameSecret(Fields->at("csrf"), *Cookie)) {
        SignInPage(Request, Reply, 403, "The sign-in form was too old; please try again.");
        return;
    }
    const auto Password = Fields->find("password");
    const TAuth::TAttempt Attempt =
        Auth.Try(Request.Client, Password != Fields->end() ? std::string_view(Password->second) : std::string_view());
    if (Attempt.Outcome == TAuth::EAttempt::Limited) {
        SignInPage(Request, Reply, 429, RetryText(Attempt.RetryAfter), Attempt.RetryAfter);
        return;
    }
    if (Attempt.Outcome == TAuth::EAttempt::Wrong) {
        LogRefusal("a wrong password at the sign-in from " + Request.ClientAddress);
        SignInPage(Request, Reply, 401, "Wrong password.");
        return;
    }
    // The session is made only after the right password, and under a new value, so one the browser
    // held before gains nothing.
    const std::string Session = Auth.NewSession();
    LogInfo("signed in from " + Request.ClientAddress);
    THttpResponse Response = SeeOther("/");
    Response.Headers.emplace_back(
        "Set-Cookie",
        SessionCookie(Session, std::chrono::duration_cast<std::chrono::seconds>(TAuth::SESSION_IDLE).count()));
    // The pre-session token has done its work; an age of 0 removes its cookie.
    Response.Headers.emplace_back("Set-Cookie", std::string(SIGNIN_COOKIE) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                                    (Tls ? "; Secure" : ""));
    Reply.Send(std::move(Response));
}

// Returns the fields of a form that belongs to the caller's session. On nothing it has already
// answered with 415, 400 or 403, so the caller must return without replying.
std::optional<std::map<std::string, std::string>> TRoutes::FormOf(const THttpRequest& Request, TReply& Reply,
                                                                  const TWho& Who)
{
    if (MediaType(Request) != "application/x-www-form-urlencoded") {
        Reply.Send(Answer(415, TEXT, "This takes a form (application/x-www-form-urlencoded).\n"));
        return std::nullopt;
    }
    auto Fields = ParseForm(Request.Body);
    if (!Fields) {
        Reply.Send(Answer(400, TEXT, "The form cannot be read.\n"));
        return std::nullopt;
    }
    // Every form of the page carries its session's token: a form of another site cannot.
    const auto Token = Fields->find("csrf");
    // An empty FormToken means that no session was found, and it is tested first so that an empty
    // csrf field cannot match it. A form that passes therefore proves that Who.Cookie is set.
    if (Who.FormToken.empty() || Token == Fields->end() || !SameSecret(Token->second, Who.FormToken)) {
        Reply.Send(Answer(403, TEXT, "The form is too old or came from elsewhere; reload the page.\n"));
        return std::nullopt;
    }
    return Fields;
}

void TRoutes::SignOut(const THttpRequest& Request, TReply& Reply)
{
    const TWho Who = Identify(Request, false);
    // Asks for the cookie and not for SignedIn, because without a password a caller counts as
    // signed in while having no session to end.
    if (!Who.Cookie) {
        Reply.Send(SeeOther("/signin"));
        return;
    }
    // The fields themselves are not needed here, only the proof that the form came from this
    // session's page.
    if (!FormOf(Request, Reply, Who)) {
        return;
    }
    Auth.EndSession(*Who.Cookie);
    LogInfo("signed out from " + Request.ClientAddress);
    // Asking "/" for a page without a password starts a new session, so signing out there only
    // replaces the old one.
    THttpResponse Response = SeeOther(Auth.PasswordSet() ? "/signin" : "/");
    Response.Headers.emplace_back("Set-Cookie", SessionCookie("", 0));
    Reply.Send(std::move(Response));
}

// Checks the whole form before anything is submitted, then hands the press over and returns; the
// browser waits until the callback redirects it to the page, where the flash tells the outcome.
void TRoutes::FormPress(const THttpRequest& Request, TReply& Reply)
{
    const TWho Who = Identify(Request, false);
    if (!Who.SignedIn) {
        Reply.Send(SeeOther("/signin"));
        return;
    }
    const auto Fields = FormOf(Request, Reply, Who);
    if (!Fields) {
        return;
    }
    const auto Field = [&](const char* Name) {
        const auto Found = Fields->find(Name);
        return Found != Fields->end() ? std::optional<std::string>(Found->second) : std::nullopt;
    };
    const auto Socket = SocketOf(Field("socket").value_or(""));
    const std::string State = Field("state").value_or("");
    // The page's own durations come as seconds; its custom one as minutes, which a form cannot
    // turn into seconds itself.
    std::optional<long> For;
    const auto Seconds = Field("for");
    const auto Minutes = Field("minutes");
    // An empty field counts as not given, here and below, so a form may carry both names as long
    // as only one has a value.
    if (Seconds && !Seconds->empty() && Minutes && !Minutes->empty()) {
        Reply.Send(Answer(400, TEXT, "Give 'for' or 'minutes', not both.\n"));
        return;
    }
    if (Seconds && !Seconds->empty()) {
        For = SecondsOf(*Seconds);
        if (!For) {
            Reply.Send(Answer(400, TEXT, "'for' must be 1 to 86400 seconds.\n"));
            return;
        }
    } else if (Minutes && !Minutes->empty()) {
        // SecondsOf lets through whole numbers up to 86400; the second test lowers that to 1440.
        // "90" passes both and becomes 90 * 60 = 5400 seconds.
        const auto Count = SecondsOf(*Minutes);
        if (!Count || *Count > PAGE_MAX_MINUTES) {
            Reply.Send(Answer(400, TEXT, "'minutes' must be 1 to " + std::to_string(PAGE_MAX_MINUTES) + ".\n"));
            return;
        }
        For = *Count * 60;
    }
    // A duration makes sense only with On, as the timer it sets ends with an Off.
    if (!Socket || (State != "on" && State != "off") || (For && State != "on")) {
        Reply.Send(Answer(400, TEXT, "The form needs socket a to d and state on or off.\n"));
        return;
    }
    // Set for certain: FormOf accepts only a request with a session. It is copied because the
    // callback runs after this request is gone.
    const std::string Cookie = *Who.Cookie;
    const int32_t Action = State == "on" ? 1 : 0;
    // The outcome as the page's script shows it: "A On: done.", "A On for 15 min: Another
    // program is pressing; nothing was pressed."
    std::string Label = std::string(1, static_cast<char>(*Socket - 'a' + 'A')) + (Action != 0 ? " On" : " Off");
    // Names the duration in the unit it was asked in: minutes=60 reads "for 60 min", while
    // for=3600 reads "for 1 h".
    if (Minutes && !Minutes->empty()) {
        Label += " for " + std::to_string(*For / 60) + " min";
    } else if (For) {
        Label += " for " + DurationText(*For);
    }
    Board.Submit(*Socket, Action, "page, " + Request.ClientAddress,
                 [this, Reply, Cookie, Socket = *Socket, For, Label](EPressAnswer Got) {
                     // Only a confirmed press starts the timer; after a failed or doubtful one
                     // there is no On to end.
                     if (Got == EPressAnswer::Done && For) {
                         Timers.SetOn(Socket, std::chrono::seconds(*For));
                     }
                     // The record and the flash come before the redirect, because the browser asks
                     // for the page as soon as it is sent: replying first could show the old state
                     // and miss the outcome.
                     Feed.ReadRecordNow();
                     Auth.SetFlash(Cookie,
                                   TAuth::TFlash{Socket, Label + ": " + Words(Got), Got == EPressAnswer::Done});
                     Reply.Send(SeeOther("/"));
                 });
}

// Works on the timer alone: the socket is not pressed and stays as it is. It needs no callback, so
// the redirect goes out at once.
void TRoutes::FormCancel(const THttpRequest& Request, TReply& Reply)
{
    const TWho Who = Identify(Request, false);
    if (!Who.SignedIn) {
        Reply.Send(SeeOther("/signin"));
        return;
    }
    const auto Fields = FormOf(Request, Reply, Who);
    if (!Fields) {
        return;
    }
    const auto Found = Fields->find("socket");
    const auto Socket = SocketOf(Found != Fields->end() ? Found->second : "");
    if (!Socket) {
        Reply.Send(Answer(400, TEXT, "The form needs socket a to d.\n"));
        return;
    }
    Timers.Cancel(*Socket);
    LogInfo(std::string("socket ") + static_cast<char>(*Socket - 'a' + 'A') + ": timer cancelled (page, " +
            Request.ClientAddress + ")");
    Reply.Send(SeeOther("/"));
}

// Accepts a session or the bearer password. The refusals are JSON although the path is not under
// /api, as it is a script that reads them.
void TRoutes::Events(const THttpRequest& Request, TReply& Reply)
{
    const TWho Who = Identify(Request, true);
    if (!Who.SignedIn) {
        if (Who.BadBearer && Who.BadBearer->Outcome == TAuth::EAttempt::Limited) {
            Reply.Send(ApiError(429, "too-many-attempts", RetryText(Who.BadBearer->RetryAfter)));
        } else {
            Reply.Send(ApiError(401, "not-signed-in", "Sign in first."));
        }
        return;
    }
    THttpResponse Head = Answer(200, "text/event-stream", "");
    // The current state goes out as the first event, so a client that connects or reconnects is up
    // to date without waiting for a change.
    Reply.Stream(std::move(Head), Feed.Event());
}

// Settles the path, then the method, then who is asking, so that a wrong path or method is
// answered without trying a password. Socket and Cancel carry the outcome of the path: no Socket
// means the whole state.
void TRoutes::Api(const THttpRequest& Request, TReply& Reply)
{
    const std::string& Path = Request.Path;
    const bool Get = Request.Method == "GET" || Request.Method == "HEAD";
    const auto NotAllowed = [&](const char* Allow) {
        THttpResponse Response = ApiError(405, "method-not-allowed", "This takes " + std::string(Allow) + ".");
        Response.Headers.emplace_back("Allow", Allow);
        Reply.Send(std::move(Response));
    };
    std::optional<char> Socket;
    bool Cancel = false;
    const std::string Sockets = "/api/v1/sockets/";
    // Empty on purpose: Socket stays unset, which stands for the whole state below.
    if (Path == "/api/v1/state") {
    } else if (Path.rfind(Sockets, 0) == 0) {
        std::string Rest = Path.substr(Sockets.size());
        // "/cancel" is 7 characters and something must stand before it: "a/cancel" leaves "a". A
        // bare "/cancel" is taken as a socket's name and gets the 404.
        if (Rest.size() > 7 && Rest.substr(Rest.size() - 7) == "/cancel") {
            Cancel = true;
            Rest.resize(Rest.size() - 7);
        }
        Socket = SocketOf(Rest);
        if (!Socket) {
            Reply.Send(ApiError(404, "no-such-socket", "There are sockets a, b, c and d."));
            return;
        }
    } else {
        Reply.Send(ApiError(404, "not-found", "No such thing here."));
        return;
    }
    if (!Socket && !Get) {
        NotAllowed("GET");
        return;
    }
    if (Cancel && Request.Method != "POST") {
        NotAllowed("POST");
        return;
    }
    if (Socket && !Cancel && !Get && Request.Method != "POST") {
        NotAllowed("GET, POST");
        return;
    }
    const TWho Who = Identify(Request, true);
    if (!Who.SignedIn) {
        if (Who.BadBearer && Who.BadBearer->Outcome == TAuth::EAttempt::Limited) {
            THttpResponse Response = ApiError(429, "too-many-attempts", RetryText(Who.BadBearer->RetryAfter));
            Response.Headers.emplace_back("Retry-After", std::to_string(Who.BadBearer->RetryAfter.count()));
            Reply.Send(std::move(Response));
        } else {
            THttpResponse Response = ApiError(401, "not-signed-in", "Sign in, or give the password as "
                                                                    "'Authorization: Bearer <password>'.");
            Response.Headers.emplace_back("WWW-Authenticate", "Bearer");
            Reply.Send(std::move(Response));
        }
        return;
    }
    // A session's cookie goes with every request a browser makes to this service, whoever's page
    // made it: a POST it signs in carries the session's form token too, as the page's script
    // sends it (X-Form-Token), where a page of another site cannot. The API's own clients give
    // the password instead.
    if (!Get && Who.Cookie) {
        const auto Token = Request.Header("X-Form-Token");
        if (!Token || !SameSecret(*Token, Who.FormToken)) {
            Reply.Send(ApiError(403, "forbidden-origin", "A request from another site cannot change anything here."));
            return;
        }
    }
    if (!Socket) {
        Reply.Send(Answer(200, JSON, JsonText(StateJson(Feed.State()))));
        return;
    }
    if (Get) {
        Reply.Send(Answer(200, JSON, JsonText(SocketJson(Feed.State(), *Socket))));
        return;
    }
    if (Cancel) {
        Timers.Cancel(*Socket);
        LogInfo(std::string("socket ") + static_cast<char>(*Socket - 'a' + 'A') + ": timer cancelled (API, " +
                Request.ClientAddress + ")");
        // The socket is read after the cancel, for the answer to tell of it as it is now.
        Reply.Send(Answer(200, JSON, JsonText(json{{"socket", SocketJson(Feed.State(), *Socket)}})));
        return;
    }
    ApiPress(Request, Reply, *Socket);
}

// Checks the body strictly and then submits the press; the reply is sent later from the callback.
void TRoutes::ApiPress(const THttpRequest& Request, TReply& Reply, char Socket)
{
    // Also a guard where no form token is asked for: an HTML form cannot send application/json, so
    // a page of another site cannot post it without asking this service first.
    if (MediaType(Request) != "application/json") {
        Reply.Send(ApiError(415, "unsupported-media-type", "The body must be JSON (Content-Type: application/json)."));
        return;
    }
    // With false as the last argument a syntax error gives a discarded value instead of an
    // exception.
    const json Body = json::parse(Request.Body, nullptr, false);
    const auto Bad = [&](const std::string& Why) { Reply.Send(ApiError(400, "bad-request", Why)); };
    if (Body.is_discarded() || !Body.is_object()) {
        Bad("The body must be a JSON object such as {\"state\":\"on\"}.");
        return;
    }
    // An unknown field is an error and not ignored: a misspelt "for" would otherwise switch the
    // socket on with no timer to end it.
    for (const auto& [Key, Value] : Body.items()) {
        if (Key != "state" && Key != "for") {
            Bad("Unknown field '" + Printable(Key) + "': the fields are state and for.");
            return;
        }
    }
    const auto State = Body.find("state");
    if (State == Body.end() || !State->is_string() || (*State != "on" && *State != "off")) {
        Bad("'state' must be \"on\" or \"off\".");
        return;
    }
    std::optional<long> For;
    if (const auto Given = Body.find("for"); Given != Body.end()) {
        // Only JSON integers count: 900.0 and "900" are refused. State is known to be a string by
        // now, so it can be compared.
        if (!Given->is_number_integer() || Given->get<int64_t>() < 1 || Given->get<int64_t>() > MAX_FOR_SECONDS ||
            *State != "on") {
            Bad("'for' must be 1 to 86400 seconds, with \"state\":\"on\".");
            return;
        }
        For = static_cast<long>(Given->get<int64_t>());
    }
    const int32_t Action = *State == "on" ? 1 : 0;
    // The request may be gone when the callback runs, so it captures copies; copies of Reply share
    // one slot and answer the same request.
    Board.Submit(Socket, Action, "API, " + Request.ClientAddress, [this, Reply, Socket, For](EPressAnswer Got) {
        if (Got == EPressAnswer::Done && For) {
            // As on the page, the timer follows only a confirmed press, and it is set before the
            // answer is made.
            Timers.SetOn(Socket, std::chrono::seconds(*For));
        }
        Feed.ReadRecordNow();
        // The socket's state as the press left it, made on the loop thread.
        Server.Post([this, Reply, Socket, Got] {
            if (Got == EPressAnswer::Done) {
                Reply.Send(Answer(200, JSON, JsonText(json{{"result", "done"}, {"socket", SocketJson(Feed.State(), Socket)}})));
            } else {
                // Reports how the press ended without the socket's state; a client that wants it
                // can ask for the socket again.
                Reply.Send(PressError(Got));
            }
        });
    });
}
