/*
 * Gives each test a scratch directory, runs the daemon and the program in it, clicks through
 * xdotool and reads the outcome from the daemon's log or control port. StartDaemon comes before
 * StartPlonder, which otherwise does not wait for the window. Window and the cached client area
 * carry over from one click to the next.
 */
#include "tests/support/PlonderSession.h"

#include "tests/support/PlonderLayout.h"
#include "tests/support/PrivateNetwork.h"

#include <filesystem>
#include <thread>

void PlonderSessionTest::SetUp()
{
    // Child processes inherit the namespace, so it is entered before any is started.
    PLONDER_REQUIRE_PRIVATE_NETWORK();
    XSessionTest::SetUp();
    std::string Template = (std::filesystem::temp_directory_path() / "plonder-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(Template.data()), nullptr);
    Directory = Template;
    LogPath = Directory + "/vexasim.jsonl";
}

void PlonderSessionTest::TearDown()
{
    Program.reset();
    Daemon.reset();
    // Still empty when SetUp ended early, since GoogleTest calls TearDown even then.
    if (!Directory.empty()) {
        std::filesystem::remove_all(Directory);
    }
    XSessionTest::TearDown();
}

void PlonderSessionTest::StartDaemon()
{
    Daemon = std::make_unique<simtest::TSimProcess>(
        std::vector<std::string>{"--quiet", "--port", std::to_string(PLONDER_PORT), "--log", LogPath});
}

void PlonderSessionTest::StartPlonder()
{
    Program = Start({PLONDER_EXE});
    if (Daemon) {
        Window = WaitForWindow(WINDOW_TITLE);
    }
}

void PlonderSessionTest::ClickButton(const std::string& Caption)
{
    ClickButtons({Caption});
}

void PlonderSessionTest::ClickButtons(const std::vector<std::string>& Captions)
{
    const TGeometry Client = ClientArea();
    std::string Command = "xdotool";
    for (const auto& Caption : Captions) {
        const layout::TPoint Centre = layout::ButtonCentre(Caption);
        // With the client area at 446, 281, "C On" is clicked at 531, 405.
        Command += " mousemove " + std::to_string(Client.Left + Centre.X) + " " +
                   std::to_string(Client.Top + Centre.Y) + " click 1";
    }
    Run(Command);
}

TGeometry PlonderSessionTest::ClientArea()
{
    if (Window == 0) {
        Window = WaitForWindow(WINDOW_TITLE);
    }
    // The cache is keyed by window id: a new Window is measured again, a moved one is not.
    if (ClientAreaOf != Window) {
        ClientAreaGeometry = ClientGeometry(Window);
        ClientAreaOf = Window;
    }
    return ClientAreaGeometry;
}

std::vector<TLoggedRequest> PlonderSessionTest::WaitForRequests(std::size_t Count)
{
    // The leading :: picks the free function; without it the name would find this member.
    auto Requests = ::WaitForRequests(LogPath, Count);
    if (Requests.size() < Count) {
        ADD_FAILURE() << "the daemon saw " << Requests.size() << " requests, not " << Count;
    }
    return Requests;
}

bool PlonderSessionTest::SocketIsOn(char Socket)
{
    const std::string Answer = Control("state");
    EXPECT_TRUE(Answer.starts_with("ok ")) << Answer;
    return nlohmann::json::parse(Answer.substr(3))["sockets"][std::string(1, Socket)].get<bool>();
}

std::string PlonderSessionTest::Control(const std::string& Command)
{
    // Needs StartDaemon first, and opens a new connection for each command.
    return simtest::TControl(Daemon->ControlPort)(Command);
}
