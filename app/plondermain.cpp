#include "app/plondermain.h"

#include "gui/MainLoop.h"
#include "press/BoardLock.h"
#include "press/SwitchLines.h"

TFormPlonderMain* FormPlonderMain = nullptr;

template <>
const TFormClass& FormClassOf<TFormPlonderMain>()
{
    using T = TFormPlonderMain;
    static constexpr TFieldEntry Fields[] = {
        Published<&T::ButtonAOn>("ButtonAOn"), Published<&T::ButtonAOff>("ButtonAOff"),
        Published<&T::ButtonBOn>("ButtonBOn"), Published<&T::ButtonBOff>("ButtonBOff"),
        Published<&T::ButtonCOn>("ButtonCOn"), Published<&T::ButtonCOff>("ButtonCOff"),
        Published<&T::ButtonDOn>("ButtonDOn"), Published<&T::ButtonDOff>("ButtonDOff"),
    };
    static constexpr THandlerEntry Handlers[] = {
        Handler<&T::FormCreate>("FormCreate"),           Handler<&T::ButtonAOnClick>("ButtonAOnClick"),
        Handler<&T::ButtonAOffClick>("ButtonAOffClick"), Handler<&T::ButtonBOnClick>("ButtonBOnClick"),
        Handler<&T::ButtonBOffClick>("ButtonBOffClick"), Handler<&T::ButtonCOnClick>("ButtonCOnClick"),
        Handler<&T::ButtonCOffClick>("ButtonCOffClick"), Handler<&T::ButtonDOnClick>("ButtonDOnClick"),
        Handler<&T::ButtonDOffClick>("ButtonDOffClick"),
    };
    static constexpr TFormClass Class{"TFormPlonderMain", Fields, Handlers};
    return Class;
}

void TFormPlonderMain::FormCreate(TObject* /*Sender*/)
{
    IPCon = std::make_unique<TIPConnection>();
    IO = std::make_unique<TKippelVexa>(UID, *IPCon);
    Lines = std::make_unique<TSwitchLines>(*IO, BoardLockPath(HOST, static_cast<uint16_t>(PORT), UID), UID);
    // The handlers run on the connection's callback thread, which must make no device call: the
    // set-up the lines may be owed goes to the main thread, where every press runs.
    const auto SetUpOwedLines = [this] {
        RunOnMainLoop([this] {
            try {
                Lines->SetUpIfOwed();
            } catch (const std::exception&) {
                // Nobody clicked: no dialog. The set-up stays owed to the next click, return of
                // the connection or of the board.
            }
        });
    };
    IPCon->OnDisconnected([this](TIPConnection*, uint8_t) { Lines->ConnectionLost(); });
    IPCon->OnConnected([SetUpOwedLines](TIPConnection*, uint8_t Reason) {
        if (Reason == IPCON_CONNECT_REASON_AUTO_RECONNECT) {
            SetUpOwedLines();
        }
    });
    // A board that the daemon announces as connected again (a daemon back before its board) gets
    // the set-up it may be owed: the one made when the connection returned found no board.
    IPCon->OnEnumerate([SetUpOwedLines](TIPConnection*, const std::string& Announced, const std::string&, char,
                                        const TVersionNumber&, const TVersionNumber&, uint16_t,
                                        uint8_t EnumerationType) {
        if (Announced == UID && EnumerationType == IPCON_ENUMERATION_TYPE_CONNECTED) {
            SetUpOwedLines();
        }
    });
    IPCon->Connect(HOST, static_cast<uint16_t>(PORT));
    // A set-up the board did not confirm (no board behind the daemon, say) shows nothing here;
    // the first click makes it again before its press and shows what went wrong.
    Lines->TrySetUp();
}

void TFormPlonderMain::Send(char Device, int32_t State)
{
    if (!Lines) {
        // The set-up failed before the device existed.
        throw ENotConnectedException("Not connected");
    }
    // A click that comes before the set-up queued on the connection's return, or after a set-up
    // that was not confirmed, makes that set-up first: no press uses a connection while lines of a
    // press cut short may still be held. Without a connection this raises "Not connected", as the
    // press would, and sends nothing.
    Lines->Press(Device, State);
}

void TFormPlonderMain::ButtonAOnClick(TObject* /*Sender*/)
{
    Send('a', 1);
}

void TFormPlonderMain::ButtonAOffClick(TObject* /*Sender*/)
{
    Send('a', 0);
}

void TFormPlonderMain::ButtonBOnClick(TObject* /*Sender*/)
{
    Send('b', 1);
}

void TFormPlonderMain::ButtonBOffClick(TObject* /*Sender*/)
{
    Send('b', 0);
}

void TFormPlonderMain::ButtonCOnClick(TObject* /*Sender*/)
{
    Send('c', 1);
}

void TFormPlonderMain::ButtonCOffClick(TObject* /*Sender*/)
{
    Send('c', 0);
}

void TFormPlonderMain::ButtonDOnClick(TObject* /*Sender*/)
{
    Send('d', 1);
}

void TFormPlonderMain::ButtonDOffClick(TObject* /*Sender*/)
{
    Send('d', 0);
}
