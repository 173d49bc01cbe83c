#pragma once

#include "gui/Button.h"

#include <cstdio>
#include <string>

// For the GUI layer's test forms (FormTestApp): each handler reports its name, the sender's name
// and, for a button, the caption the widget shows.
inline void TraceEvent(const char* Handler, TObject* Sender)
{
    std::string Line = Handler;
    if (const auto* Component = dynamic_cast<TComponent*>(Sender)) {
        Line += " " + Component->Name;
    }
    if (const auto* Button = dynamic_cast<TButton*>(Sender)) {
        Line += " " + Button->Caption();
    }
    std::printf("%s\n", Line.c_str());
    std::fflush(stdout);
}

#define PLONDER_TRACE_EVENT(Sender) TraceEvent(__func__, Sender)
