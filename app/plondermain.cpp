#include "app/plondermain.h"

#include "gui/MainLoop.h"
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
    Lines = std::make_unique<TSwitchLines>(*IO);
    // Both run on the connection's callback thread, which must make no device call: the set-up
    // the lines may be owed goes to the main thread, where every press runs.
    IPCon->OnDisconnected([this](TIPConnection*, uint8_t) { SetUpOwed.store(true); });
    IPCon->OnConnected([this](TIPConnection*, uint8_t Reason) {
        if (Reason == IPCON_CONNECT_REASON_AUTO_RECONNECT) {
            SetUpOwed.store(true);
            RunOnMainLoop([this] {
                try {
                    SetUpOwedLines();
                } catch (const std::exception&) {
                    // Nobody clicked: no dialog. The set-up stays owed.
                }
            });
        }
    });
    IPCon->Connect(HOST, static_cast<uint16_t>(PORT));
    Lines->SetUp();
}

void TFormPlonderMain::SetUpOwedLines()
{
    if (!SetUpOwed.exchange(false)) {
        return;
    }
    try {
        Lines->SetUpIfMayBeHeld();
    } catch (...) {
        // Lost again before the set-up went out: owed to the next return of the connection.
        SetUpOwed.store(true);
        throw;
    }
}

void TFormPlonderMain::Send(char Device, int32_t State)
{
    if (!Lines) {
        // The set-up failed before the device existed.
        throw ENotConnectedException("Not connected");
    }
    // A click that comes before the queued set-up (the connection is back, its handler has not
    // run yet) makes that set-up first: no press uses a returned connection while lines of a
    // press cut short may still be held. Without a connection this raises "Not connected", as
    // the press would, and sends nothing.
    SetUpOwedLines();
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
