/*
 * Starts GTK, owns the forms, runs the main loop and reports exceptions that escape event
 * handlers. Initialize must come before the first form, since it sets GTK up. Forms arrive through
 * Adopt, and the first one becomes the main form that Run shows.
 */
#include "gui/Application.h"

#include "gui/ErrorDialog.h"
#include "gui/MainLoop.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

bool RequireFormLayout = false;

TApplication Application;

void TApplication::Initialize(int& Argc, char**& Argv)
{
    if (Argc > 0 && Argv[0] != nullptr) {
        ExeTitle = std::filesystem::path(Argv[0]).stem().string();
    }
    gtk_init(&Argc, &Argv);
    EndOnStopSignals();
    if (ExeTitle.empty()) {
        ExeTitle = g_get_prgname();
    }
}

void TApplication::SetIcon(const char* const* Xpm)
{
    GdkPixbuf* Icon = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(Xpm));
    gtk_window_set_default_icon(Icon);
    g_object_unref(Icon);
}

void TApplication::Adopt(std::unique_ptr<TForm> Form)
{
    if (Main == nullptr) {
        Main = Form.get();
    }
    Forms.push_back(std::move(Form));
}

void TApplication::Run()
{
    if (Main != nullptr) {
        Main->Show();
    }
    // Terminate may already have been called while a form was being created, when there was no
    // loop to quit; the flag then keeps the loop from starting.
    if (!Terminated) {
        gtk_main();
    }
}

void TApplication::Terminate()
{
    Terminated = true;
    if (gtk_main_level() > 0) {
        gtk_main_quit();
    }
}

void TApplication::HandleException(std::exception_ptr Error) noexcept
{
    // With capturing off, the rethrow meets noexcept and ends the program through std::terminate.
    if (!CaptureExceptions) {
        std::rethrow_exception(Error);
    }
    std::string Message;
    try {
        std::rethrow_exception(Error);
    } catch (const std::exception& Caught) {
        Message = Caught.what();
    } catch (...) {
        Message = "Unknown exception";
    }
    GtkWindow* Parent =
        Main != nullptr && gtk_widget_get_visible(GTK_WIDGET(Main->Window())) ? Main->Window() : nullptr;
    // Cancel promises to kill the program: no destructor or exit handler may run after it.
    if (!ShowErrorDialog(Title(), Message, Parent)) {
        std::_Exit(0);
    }
}
