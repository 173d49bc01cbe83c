// The control and sign-in pages as the service renders them, and the assets built into it: a page
// that lets a program's name from the record run as markup, loses a form's token, shows the wrong
// state or timer, or loads anything inline (which the Content-Security-Policy would block) or from
// elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "web/Assets.h"
#include "web/Html.h"
#include "web/Page.h"

namespace {

// 2027-01-04 12:00 UTC; the tests run in UTC, so that the clock texts are known.
constexpr int64_t NOW_MS = 1799064000000;
// Being int64_t, it makes every product it is a factor of 64-bit, as the timestamps are.
constexpr int64_t MINUTE_MS = 60 * 1000;
// As long as a token of 32 random bytes in hex, so that the size of the page is a true one.
const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab-_9Z";
// Holds the five characters that HTML escapes (<, >, ", & and '), so one string shows whether each
// was turned into its entity; the case for socket b spells out the escaped form.
const std::string HOSTILE = "<script>alert(\"x\")</script>&'";

// The page tests share this fixture for its time zone. The asset tests at the end are plain TESTs,
// since what they compare does not depend on the clock texts.
class PageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The 1 overwrites a TZ already in the environment, and tzset makes the C library take the
        // new value up. Without them the expected clock texts would shift with the machine's zone.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// The section of one socket, from its opening tag to its end.
std::string SocketSection(const std::string& Page, char Socket)
{
    // The closing quote belongs to the search, so the id has to end right after the socket's
    // letter. A missing section gives an empty string, which the caller asserts against before
    // looking inside.
    size_t Start = Page.find(std::string("<section id=\"socket-") + Socket + "\"");
    if (Start == std::string::npos)
        return {};
    // The second argument is a length, hence the subtraction. The cut is at the first closing tag
    // after Start, so a section nested inside a socket's would end the text early.
    return Page.substr(Start, Page.find("</section>", Start) - Start);
}

// The text of the first element in Html whose class list holds Class.
std::string TextOfClass(const std::string& Html, const std::string& Class)
{
    // Class has to be a whole word of the list: "state" is found in class="state on" but not in
    // class="statement". The text stops at the next tag and is still escaped, so expected texts
    // hold entities such as &lt;. Class goes into the pattern as it is, so it must hold no regex
    // characters.
    std::smatch Match;
    std::regex Element("<([a-z0-9]+) [^>]*class=\"(?:[^\"]* )?" + Class + "(?: [^\"]*)?\"[^>]*>([^<]*)<");
    // The message differs from the empty string, so a test that expects an empty text still
    // requires the element to be there, and a failure names the class.
    if (!std::regex_search(Html, Match, Element))
        return "(no element of class " + Class + ")";
    return Match[2];
}

// Stricter than TextOfClass: Class must be the whole class attribute, and hidden the last
// attribute before the closing bracket. An element that is not there counts as not hidden.
bool ElementHidden(const std::string& Html, const std::string& Class)
{
    std::regex Element("class=\"" + Class + "\"[^>]* hidden>");
    return std::regex_search(Html, Element);
}

// Four sockets in four situations: a is on with a timer running, b is off with its timer overdue,
// c was cut short, and d has no record but is being pressed. The expected texts in the tests below
// are worked out from these offsets, so a change here has to be carried over there.
TWebState SampleState()
{
    TWebState State;
    State.Board = {true, "b6E", ""};
    TSocketRecord& A = State.Sockets[0].Record;
    A.State = ESocketState::On;
    A.SinceMs = NOW_MS - 20 * MINUTE_MS;
    A.SinceProgram = "plonder-switch";
    A.Result = EPressOutcome::Done;
    A.Action = 1;
    A.WhenMs = A.SinceMs;
    A.Program = "plonder-switch";
    // 150 minutes after 12:00 gives the "on until 14:30" that the test expects.
    State.Sockets[0].UntilMs = NOW_MS + 150 * MINUTE_MS;
    TSocketRecord& B = State.Sockets[1].Record;
    B.State = ESocketState::Off;
    // 25 hours before noon on 4 January is 11:00 on 3 January, so this socket's since line has to
    // carry the date.
    B.SinceMs = NOW_MS - 25 * 60 * MINUTE_MS;
    B.SinceProgram = HOSTILE;
    // Five minutes before now, so the Off was due at 11:55. Overdue is set as a field of its own
    // beside the past time.
    State.Sockets[1].UntilMs = NOW_MS - 5 * MINUTE_MS;
    State.Sockets[1].Overdue = true;
    TSocketRecord& C = State.Sockets[2].Record;
    C.State = ESocketState::Unknown;
    C.SinceMs = NOW_MS - 2 * MINUTE_MS;
    C.SinceProgram = "plonder-web";
    C.Result = EPressOutcome::CutShort;
    // 0 stands for Off and 1 for On: this record reads "C Off" on the page, and the 1 in d's
    // pressing below reads "D On".
    C.Action = 0;
    C.WhenMs = NOW_MS - 2 * MINUTE_MS;
    C.Program = "plonder-web";
    State.Sockets[3].Pressing = TPressInProgress{1};
    return State;
}

// Fixes the token and the time, so that a test varies just the state, the flash and the sign-out
// button.
std::string Render(const TWebState& State, std::optional<TPageFlash> Flash = std::nullopt, bool SignOut = true)
{
    return RenderControlPage({State, TOKEN, std::move(Flash), SignOut, NOW_MS});
}

TEST_F(PageTest, EachSocketShowsItsStateTimerAndOutcome)
{
    // The flash names c, so its text is expected as c's outcome while a's and b's stay empty; d's
    // outcome is the press in progress.
    std::string Page = Render(SampleState(), TPageFlash{'c', "the press was cut short", false});
    struct TCase {
        char Socket;
        std::string State, Since, Timer, Outcome, Last;
        bool TimerHidden;
    };
    // A finished press (a) leaves the last line empty, and so does a socket without a result (b,
    // d); the cut-short press of c fills it. The timer box is hidden where no time is set.
    const TCase Cases[] = {
        {'a', "on", "since 11:40, by plonder-switch", "on until 14:30", "", "", false},
        {'b', "off", "since 3 Jan 11:00, by &lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;",
         "overdue: the Off due at 11:55 waits for the board", "", "", false},
        {'c', "unknown", "since 11:58, by plonder-web", "", "the press was cut short",
         "Last press, C Off at 11:58 by plonder-web: cut short, the state is unknown.", true},
        {'d', "unknown", "no press since the machine started", "", "Pressing D On\xE2\x80\xA6", "", true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Socket);
        std::string Section = SocketSection(Page, Case.Socket);
        ASSERT_FALSE(Section.empty());
        EXPECT_EQ(TextOfClass(Section, "state"), Case.State);
        EXPECT_NE(Section.find("(assumed)"), std::string::npos);
        EXPECT_EQ(TextOfClass(Section, "since"), Case.Since);
        EXPECT_EQ(TextOfClass(Section, "timer"), Case.Timer);
        EXPECT_EQ(ElementHidden(Section, "timerbox"), Case.TimerHidden);
        EXPECT_EQ(TextOfClass(Section, "outcome"), Case.Outcome);
        EXPECT_EQ(TextOfClass(Section, "last"), Case.Last);
        // The last line is hidden exactly when it has no text, so no empty line takes up room.
        EXPECT_EQ(ElementHidden(Section, "last"), Case.Last.empty());
        // Two buttons, the window's captions, each its own form with the socket and the state.
        std::string Upper(1, static_cast<char>(Case.Socket - 'a' + 'A'));
        for (std::string Action : {"on", "off"}) {
            std::string Caption = Upper + (Action == "on" ? " On" : " Off");
            // The pattern fixes the order of the fields and allows no space between the tags, so a
            // change to the form's markup has to be made here too. TOKEN can stand in it unescaped
            // because its characters have no meaning to a regex outside brackets.
            std::regex Form("<form method=\"post\" action=\"/press\" class=\"press\">"
                            "<input type=\"hidden\" name=\"socket\" value=\"" + std::string(1, Case.Socket) + "\">"
                            "<input type=\"hidden\" name=\"state\" value=\"" + Action + "\">"
                            "<input type=\"hidden\" name=\"csrf\" value=\"" + TOKEN + "\">"
                            "<button type=\"submit\" class=\"" + Action + "\">" + Caption + "</button></form>");
            EXPECT_TRUE(std::regex_search(Section, Form)) << Caption;
        }
        // The values are seconds: 900 is 15 minutes and 7200 is 2 hours. The free field counts in
        // minutes, up to 1440, which is a day.
        EXPECT_NE(Section.find("name=\"for\" value=\"900\">15 min<"), std::string::npos);
        EXPECT_NE(Section.find("name=\"for\" value=\"7200\">2 h<"), std::string::npos);
        EXPECT_NE(Section.find("name=\"minutes\" min=\"1\" max=\"1440\""), std::string::npos);
    }
    EXPECT_EQ(Page.find(HOSTILE), std::string::npos);
    // The page's own script tag has attributes, so a bare one could come only from text that was
    // not escaped.
    EXPECT_EQ(Page.find("<script>"), std::string::npos);
}

TEST_F(PageTest, BoardRecordAndFlashLines)
{
    struct TCase {
        std::string Name;
        TBoardView Board;
        bool RecordReadable;
        std::optional<TPageFlash> Flash;
        std::string BoardText, BoardClass, FlashText, StateA;
    };
    // With the record unreadable, a shows "unknown" although the sample state says On: the stored
    // state must not be shown as if it were known.
    const TCase Cases[] = {
        {"reachable", {true, "b6E", ""}, true, std::nullopt, "The board b6E can be reached.", "board good", "", "on"},
        {"unreachable, hostile problem", {false, "b6E", "the daemon <b>refused</b>"}, true, std::nullopt,
         "The board b6E cannot be reached: the daemon &lt;b&gt;refused&lt;/b&gt;", "board bad", "", "on"},
        {"no uid, no problem", {false, "", ""}, true, std::nullopt, "The board cannot be reached.", "board bad", "", "on"},
        {"record unreadable", {true, "b6E", ""}, false, std::nullopt, "The board b6E can be reached.", "board good", "",
         "unknown"},
        {"flash of no one socket", {true, "b6E", ""}, true, TPageFlash{0, "Signed in & ready!", true},
         "The board b6E can be reached.", "board good", "Signed in &amp; ready!", "on"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // A fresh sample for each case, so that one case's board or record flag does not carry
        // over into the next.
        TWebState State = SampleState();
        State.Board = Case.Board;
        State.RecordReadable = Case.RecordReadable;
        std::string Page = Render(State, Case.Flash);
        std::smatch Match;
        ASSERT_TRUE(std::regex_search(Page, Match, std::regex("<p id=\"board\" class=\"([^\"]*)\"[^>]*>([^<]*)</p>")));
        EXPECT_EQ(Match[1], Case.BoardClass);
        EXPECT_EQ(Match[2], Case.BoardText);
        ASSERT_TRUE(std::regex_search(Page, Match, std::regex("<p id=\"flash\"[^>]*>([^<]*)</p>")));
        EXPECT_EQ(Match[1], Case.FlashText);
        // Match[0] is the whole element with its opening tag, so this ties the hidden attribute to
        // the text being empty, in both directions.
        EXPECT_EQ(Match[0].str().find(" hidden>") != std::string::npos, Case.FlashText.empty());
        EXPECT_EQ(TextOfClass(SocketSection(Page, 'a'), "state"), Case.StateA);
        // A flash with socket 0 belongs to the page's own line and must not turn up in a socket's
        // outcome. The std::string keeps the literal's closing zero byte out of the loop.
        for (char Socket : std::string("abcd"))
            EXPECT_EQ(TextOfClass(SocketSection(Page, Socket), "outcome").find("Signed in"), std::string::npos);
    }
}

// Every form of every page: posts, carries the token; nothing inline that the policy
// (script-src 'self'; style-src 'self') would block, and nothing loaded from elsewhere.
TEST_F(PageTest, FormsCarryTheTokenAndNothingIsInline)
{
    // A default state, so the page is also checked with no presses recorded.
    TWebState Quiet;
    const std::string Pages[] = {
        Render(SampleState(), TPageFlash{'a', "A On: done.", true}),
        Render(Quiet, std::nullopt, false),
        RenderSignInPage({TOKEN, "Wrong password."}),
        RenderSignInPage({TOKEN, ""}),
    };
    for (const std::string& Page : Pages) {
        SCOPED_TRACE(Page.substr(Page.find("<title>"), 40));
        EXPECT_EQ(Page.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
        EXPECT_EQ(Page.find("<style"), std::string::npos);
        // Under a no-referrer policy (a reverse proxy's) a browser would send the forms' POSTs
        // with "Origin: null", which the service refuses.
        EXPECT_NE(Page.find("<meta name=\"referrer\" content=\"same-origin\">"), std::string::npos);
        // The space before the name keeps attributes such as content= from matching as on...=.
        // Visible text of the form " one =" would match too, so the pages must not hold such text.
        EXPECT_FALSE(std::regex_search(Page, std::regex(R"(\s(style|on[a-z]+)\s*=)", std::regex::icase)));
        EXPECT_EQ(Page.find("javascript:"), std::string::npos);
        std::regex Script("<script([^>]*)>");
        for (auto It = std::sregex_iterator(Page.begin(), Page.end(), Script); It != std::sregex_iterator(); ++It)
            EXPECT_EQ((*It)[1], " src=\"/app.js\" defer") << "a script other than the page's own";
        // The raw string needs its own delimiter because the pattern itself contains a closing
        // parenthesis followed by a quote. A plain link to a page such as "/" would fail here as
        // well, since FindAsset knows assets alone.
        std::regex Link(R"re((?:href|src)="([^"]*)")re");
        for (auto It = std::sregex_iterator(Page.begin(), Page.end(), Link); It != std::sregex_iterator(); ++It)
            EXPECT_NE(FindAsset((*It)[1].str()), nullptr) << (*It)[1] << " is no built-in asset";

        // The dot does not match a line break in this regex grammar, hence the class of space and
        // non-space. The lazy repeat ends at the nearest closing tag, so two forms are not taken
        // as one.
        std::regex Form("<form [^>]*>([\\s\\S]*?)</form>");
        size_t Forms = 0;
        for (auto It = std::sregex_iterator(Page.begin(), Page.end(), Form); It != std::sregex_iterator(); ++It) {
            ++Forms;
            EXPECT_TRUE(std::regex_search(It->str(), std::regex("^<form [^>]*method=\"post\" action=\"/"))) << It->str();
            EXPECT_NE(It->str().find("<input type=\"hidden\" name=\"csrf\" value=\"" + TOKEN + "\">"), std::string::npos)
                << It->str();
        }
        // Without this count, a page that lost its forms would pass the loop above unchecked.
        EXPECT_GT(Forms, 0u);
        EXPECT_NE(Page.find("<h1>"), std::string::npos);
        // First and last position agree when there is one heading; the check before it rules out
        // that both are npos.
        EXPECT_EQ(Page.find("<h1>"), Page.rfind("<h1>")) << "one h1";
    }
    EXPECT_NE(Pages[0].find("<meta name=\"form-token\" content=\"" + TOKEN + "\">"), std::string::npos);
    EXPECT_NE(Pages[0].find("action=\"/signout\""), std::string::npos);
    EXPECT_EQ(Pages[1].find("action=\"/signout\""), std::string::npos);
}

TEST_F(PageTest, TokenAndErrorAreEscaped)
{
    // The quote and bracket in this token would close the value attribute and open a tag if they
    // were written as they are.
    std::string Control = RenderControlPage({TWebState{}, "a\"><b>", std::nullopt, true, NOW_MS});
    EXPECT_EQ(Control.find("a\"><b>"), std::string::npos);
    EXPECT_NE(Control.find("value=\"a&quot;&gt;&lt;b&gt;\""), std::string::npos);
    std::string SignIn = RenderSignInPage({TOKEN, "Too <many> wrong passwords"});
    EXPECT_NE(SignIn.find("<form id=\"signin\" method=\"post\" action=\"/signin\">"), std::string::npos);
    EXPECT_NE(SignIn.find("<input type=\"password\" name=\"password\" id=\"password\""), std::string::npos);
    EXPECT_NE(SignIn.find("<label for=\"password\">"), std::string::npos);
    EXPECT_NE(SignIn.find(">Too &lt;many&gt; wrong passwords</p>"), std::string::npos);
    EXPECT_NE(SignIn.find("aria-invalid=\"true\""), std::string::npos);
    EXPECT_EQ(RenderSignInPage({TOKEN, ""}).find("aria-invalid"), std::string::npos);
}

// Now is noon, so 12 hours either way are the edges of the day: midnight this morning still has no
// date, and the coming midnight has one. One millisecond before it reads 23:59, as the clock cuts
// off and does not round. 366 days back is 3 January 2026, shown without a year.
TEST_F(PageTest, ClockShowsTheDateOnlyOnAnotherDay)
{
    const std::pair<int64_t, std::string> Cases[] = {
        {NOW_MS, "12:00"},
        {NOW_MS - 12 * 60 * MINUTE_MS, "00:00"},
        {NOW_MS + 12 * 60 * MINUTE_MS - 1, "23:59"},
        {NOW_MS + 12 * 60 * MINUTE_MS, "5 Jan 00:00"},
        {NOW_MS - 12 * 60 * MINUTE_MS - 1, "3 Jan 23:59"},
        {NOW_MS - 366LL * 24 * 60 * MINUTE_MS, "3 Jan 12:00"},
    };
    for (const auto& [Ms, Text] : Cases)
        EXPECT_EQ(FormatClock(Ms, NOW_MS), Text) << Ms;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which then fails the comparison with the icon, as no asset body may be empty.
std::string ReadFile(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), {}};
}

// The bytes 00 00 00 C0 give 192. The cast to uint8_t matters where char is signed: a byte from
// 0x80 up would otherwise widen to a negative number and set the higher bits. The caller makes
// sure that At + 4 bytes are there.
uint32_t BigEndian32(std::string_view Bytes, size_t At)
{
    uint32_t Value = 0;
    for (size_t I = 0; I < 4; ++I)
        Value = (Value << 8) | static_cast<uint8_t>(Bytes[At + I]);
    return Value;
}

TEST(AssetTest, EachAssetHasItsTypeAndTheRestIsNotFound)
{
    const std::pair<std::string, std::string> Types[] = {
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "text/css; charset=utf-8"},
        {"/icon.svg", "image/svg+xml"},
        {"/icon-192.png", "image/png"},
        {"/manifest.webmanifest", "application/manifest+json"},
    };
    for (const auto& [Path, Type] : Types) {
        const TAsset* Asset = FindAsset(Path);
        ASSERT_NE(Asset, nullptr) << Path;
        EXPECT_EQ(Asset->ContentType, Type);
        EXPECT_FALSE(Asset->Body.empty());
    }
    // The count makes the list complete: an asset added to the service has to be entered above
    // with its type.
    EXPECT_EQ(AllAssets().size(), std::size(Types));
    // The lookup is by the exact path, with no folding of case, trimming of a slash or cutting of
    // a query. The length 10 takes the zero byte after "/icon.svg" into the view, which a plain
    // literal would drop.
    for (std::string_view Path : {std::string_view("/"), std::string_view(""), std::string_view("app.js"),
                                  std::string_view("/APP.JS"), std::string_view("/app.js/"), std::string_view("/app.js?x"),
                                  std::string_view("/../app.js"), std::string_view("/icon.svg\0", 10)})
        EXPECT_EQ(FindAsset(Path), nullptr) << Path;

    // The product's icon itself, and the PNG rendered from it, 192 px square.
    EXPECT_EQ(FindAsset("/icon.svg")->Body, ReadFile(PLONDER_ICON_SVG));
    std::string_view Png = FindAsset("/icon-192.png")->Body;
    // Guards the reads below, the last of which ends at byte 24.
    ASSERT_GT(Png.size(), 24u);
    EXPECT_EQ(Png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    // A PNG starts with 8 signature bytes, then the first chunk's 4-byte length and its type at
    // 12; the width follows at 16 and the height at 20.
    EXPECT_EQ(Png.substr(12, 4), "IHDR");
    EXPECT_EQ(BigEndian32(Png, 16), 192u);
    EXPECT_EQ(BigEndian32(Png, 20), 192u);
}

TEST(AssetTest, ManifestNamesTheBuiltInIcons)
{
    nlohmann::json Manifest = nlohmann::json::parse(FindAsset("/manifest.webmanifest")->Body);
    EXPECT_EQ(Manifest.at("start_url"), "/");
    EXPECT_EQ(Manifest.at("display"), "standalone");
    EXPECT_FALSE(Manifest.at("name").get<std::string>().empty());
    EXPECT_FALSE(Manifest.at("short_name").get<std::string>().empty());
    EXPECT_TRUE(Manifest.contains("theme_color"));
    std::set<std::string> Sizes;
    // What the manifest says of an icon has to agree with the asset served at that path, or a
    // browser would be told one type and get another.
    for (const nlohmann::json& Icon : Manifest.at("icons")) {
        const TAsset* Asset = FindAsset(Icon.at("src").get<std::string>());
        ASSERT_NE(Asset, nullptr) << Icon.dump();
        EXPECT_EQ(Asset->ContentType, Icon.at("type").get<std::string>());
        Sizes.insert(Icon.at("sizes").get<std::string>());
    }
    EXPECT_TRUE(Sizes.count("192x192"));
}

// The page is loaded on a phone: everything it fetches together stays small, and neither the
// styles nor the script reach anywhere but the service.
TEST(AssetTest, AssetsAreSmallAndLoadNothingFromElsewhere)
{
    size_t Total = 0;
    for (const TAsset& Asset : AllAssets())
        Total += Asset.Body.size();
    TWebState State = SampleState();
    Total += RenderControlPage({State, TOKEN, std::nullopt, true, NOW_MS}).size();
    // The limit is 30720 bytes, counted on the bodies as built in, without compression or headers.
    EXPECT_LT(Total, 30u * 1024) << "the page with all its assets";
    for (std::string Path : {"/app.js", "/style.css"}) {
        std::string_view Body = FindAsset(Path)->Body;
        // "://" finds absolute addresses; the other two are the ways a style sheet loads
        // something, so they are refused even with a relative path.
        for (std::string Reach : {"://", "@import", "url("})
            EXPECT_EQ(Body.find(Reach), std::string_view::npos) << Path << " holds " << Reach;
    }
}

} // namespace
