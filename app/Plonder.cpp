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
    // The connection's threads still run and its objects are never freed: exit handlers and
    // static destructors would race those threads, so the process ends without running any.
    std::_Exit(0);
}
