/*
 * Reads properties and walks the window tree over a connection that the caller owns, and frees the
 * buffers Xlib returns. TopLevelOf climbs from a window to the child of the root around it, and
 * ClientOf searches down from such a window for the client's own, so calling one after the other
 * leads from a focused widget to its client window.
 */
#include "tests/support/XWindows.h"

#include <X11/Xlib.h>

#include <deque>
#include <utility>

namespace xwindows {

std::vector<unsigned long> LongsProperty(Display* Connection, unsigned long Window, const std::string& Name,
                                         unsigned long Type)
{
    if (Window == 0) {
        Window = DefaultRootWindow(Connection);
    }
    Atom ActualType = None;
    int Format = 0;
    unsigned long Count = 0;
    unsigned long After = 0;
    unsigned char* Data = nullptr;
    std::vector<unsigned long> Items;
    // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux, hence the cast
    // below. At most 1024 items are read, and a property of another type gives none.
    if (XGetWindowProperty(Connection, Window, XInternAtom(Connection, Name.c_str(), False), 0, 1024, False, Type,
                           &ActualType, &Format, &Count, &After, &Data) == Success &&
        ActualType == Type && Format == 32) {
        const auto* Longs = reinterpret_cast<const unsigned long*>(Data);
        Items.assign(Longs, Longs + Count);
    }
    if (Data != nullptr) {
        XFree(Data);
    }
    return Items;
}

unsigned long TopLevelOf(Display* Connection, unsigned long Window)
{
    for (;;) {
        ::Window Root = 0;
        ::Window Parent = 0;
        ::Window* Children = nullptr;
        unsigned int Count = 0;
        if (!XQueryTree(Connection, Window, &Root, &Parent, &Children, &Count)) {
            return 0;
        }
        if (Children != nullptr) {
            XFree(Children);
        }
        // Parent is 0 only when Window is the root itself.
        if (Parent == Root || Parent == 0) {
            return Window;
        }
        Window = Parent;
    }
}

unsigned long ClientOf(Display* Connection, unsigned long Window)
{
    const Atom Class = XInternAtom(Connection, "WM_CLASS", False);
    std::deque<std::pair<::Window, int>> Queue = {{Window, 0}};
    while (!Queue.empty()) {
        const auto [Candidate, Depth] = Queue.front();
        Queue.pop_front();
        int Count = 0;
        Atom* Properties = XListProperties(Connection, Candidate, &Count);
        bool HasClass = false;
        for (int Index = 0; Index < Count; ++Index) {
            HasClass = HasClass || Properties[Index] == Class;
        }
        if (Properties != nullptr) {
            XFree(Properties);
        }
        // Tested before the children are queued, so an unframed client is its own answer.
        if (HasClass) {
            return Candidate;
        }
        ::Window Root = 0, Parent = 0;
        ::Window* Children = nullptr;
        unsigned int ChildCount = 0;
        // Children of a window at depth 3 are not queued, so the search covers Window and three
        // levels below it.
        if (Depth < 3 && XQueryTree(Connection, Candidate, &Root, &Parent, &Children, &ChildCount)) {
            for (unsigned int Index = 0; Index < ChildCount; ++Index) {
                Queue.emplace_back(Children[Index], Depth + 1);
            }
        }
        if (Children != nullptr) {
            XFree(Children);
        }
    }
    return Window;
}

} // namespace xwindows
