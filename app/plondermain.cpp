#include "app/plondermain.h"

// A test build defines PLONDER_TRACE_EVENT to report each handler call; in the program it is empty.
#ifndef PLONDER_TRACE_EVENT
#define PLONDER_TRACE_EVENT(Sender) static_cast<void>(Sender)
#endif

TFormPlonderMain* FormPlonderMain = nullptr;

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
}

void TFormPlonderMain::ButtonAOnClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
}

void TFormPlonderMain::ButtonAOffClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
}

void TFormPlonderMain::ButtonBOnClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
}

void TFormPlonderMain::ButtonBOffClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
}

void TFormPlonderMain::ButtonCOnClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
}

void TFormPlonderMain::ButtonCOffClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
}

void TFormPlonderMain::ButtonDOnClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
}

void TFormPlonderMain::ButtonDOffClick(TObject* Sender)
{
    PLONDER_TRACE_EVENT(Sender);
}
