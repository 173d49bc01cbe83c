#include "app/plondermain.h"

#include "press/BoardLock.h"

using deviceaccess::ENotConnectedException;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;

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
    Lines = std::make_unique<TBoardPress>(*IO, TBoardAddress{HOST, static_cast<uint16_t>(PORT), UID},
                                          BoardLockWait(IPCon->GetTimeout()));
    IPCon->Connect(HOST, static_cast<uint16_t>(PORT));
    // Six requests that expect no response: the window opens at once, board or no board. No line
    // state is kept from them, nor from any press, and nothing is sent when the connection
    // returns: each click looks at the board before it presses.
    Lines->SetUpUnconfirmed();
}

void TFormPlonderMain::Send(char Device, int32_t State)
{
    if (!Lines) {
        // The set-up failed before the device existed.
        throw ENotConnectedException("Not connected");
    }
    // Without a connection this raises "Not connected" and sends nothing; a board that does not
    // answer the look's read fails the click with its time-out, and nothing is pressed.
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
