#include "app/PlonderIcon.h"
#include "app/plondermain.h"
#include "gui/Application.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    RequireFormLayout = true;
    Application.Initialize(argc, argv);
    Application.SetIcon(PlonderIcon);
    Application.CreateForm(FormPlonderMain);
    Application.Run();
    // Threads that the window's handlers start are never stopped, and what they use is never
    // freed: exit handlers and static destructors would race them, so none of them run.
    std::_Exit(0);
}
