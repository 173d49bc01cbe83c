#include "app/plondermain.h"

#include <cstdlib>
#include <string>

#include "app/SocketSwitch.h"

// A test build defines PLONDER_TRACE_EVENT to report each handler call; in the program it is empty.
#ifndef PLONDER_TRACE_EVENT
#define PLONDER_TRACE_EVENT(Sender) static_cast<void>(Sender)
#endif

TFormPlonderMain* FormPlonderMain = nullptr;

namespace {

#ifdef PLONDER_TEST_ENDPOINT
// Test builds only: the tests run their own daemon on a free port.
std::string DaemonHost()
{
    const char* Host = std::getenv("PLONDER_TEST_HOST");
    return Host != nullptr ? Host : HOST;
}
uint16_t DaemonPort()
{
    const char* Port = std::getenv("PLONDER_TEST_PORT");
    return Port != nullptr ? static_cast<uint16_t>(std::stoul(Port)) : static_cast<uint16_t>(PORT);
}
#else
std::string DaemonHost()
{
    return HOST;
}
uint16_t DaemonPort()
{
    return static_cast<uint16_t>(PORT);
}
#endif

} // namespace

template <>
const TFormClass& FormClassOf<TFormPlonderMain>()
{
    using T = TFormPlonderMain;
    static constexpr TFieldEntry Fields[] = {
        Published<&T::ButtonAOn>("ButtonAOn"),
        Published<&T::ButtonAOff>("ButtonAOff"),
        Published<&T::ButtonBOn>("ButtonBOn"),
        Published<&T::ButtonBOff>("ButtonBOff"),
        Published<&T::ButtonCOn>("ButtonCOn"),
        Published<&T::ButtonCOff>("ButtonCOff"),
        Published<&T::ButtonDOn>("ButtonDOn"),
        Published<&T::ButtonDOff>("ButtonDOff"),
    };
    static constexpr THandlerEntry Handlers[] = {
        Handler<&T::FormCreate>("FormCreate"),
        Handler<&T::ButtonAOnClick>("ButtonAOnClick"),
        Handler<&T::ButtonAOffClick>("ButtonAOffClick"),
        Handler<&T::ButtonBOnClick>("ButtonBOnClick"),
        Handler<&T::ButtonBOffClick>("ButtonBOffClick"),
        Handler<&T::ButtonCOnClick>("ButtonCOnClick"),
        Handler<&T::ButtonCOffClick>("ButtonCOffClick"),
        Handler<&T::ButtonDOnClick>("ButtonDOnClick"),
        Handler<&T::ButtonDOffClick>("ButtonDOffClick"),
    };
    static constexpr TFormClass Class{"TFormPlonderMain", Fields, Handlers};
    return Class;
}

void TFormPlonderMain::FormCreate(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
    IPCon = std::make_unique<TIPConnection>();
    IO = std::make_unique<TKippelVexa>(UID, *IPCon);
    IPCon->Connect(DaemonHost(), DaemonPort());
    ConfigureSwitchLines(*IO);
}

void TFormPlonderMain::Send(char Device, int32_t State)
{
    if (!IO) {
        // The set-up failed before the device existed.
        throw ENotConnectedException("Not connected");
    }
    PressSwitch(*IO, Device, State);
}

void TFormPlonderMain::ButtonAOnClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
    Send('a', 1);
}

void TFormPlonderMain::ButtonAOffClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
    Send('a', 0);
}

void TFormPlonderMain::ButtonBOnClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
    Send('b', 1);
}

void TFormPlonderMain::ButtonBOffClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
    Send('b', 0);
}

void TFormPlonderMain::ButtonCOnClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
    Send('c', 1);
}

void TFormPlonderMain::ButtonCOffClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
    Send('c', 0);
}

void TFormPlonderMain::ButtonDOnClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
    Send('d', 1);
}

void TFormPlonderMain::ButtonDOffClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
    Send('d', 0);
}
