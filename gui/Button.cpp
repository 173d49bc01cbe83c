/*
 * Connects a GtkButton's "clicked" signal to OnClick through Application.Guard.
 */
#include "gui/Button.h"

#include "gui/Application.h"

#include <gtk/gtk.h>

namespace {

void Clicked(GtkButton*, gpointer Data)
{
    auto* Button = static_cast<TButton*>(Data);
    Application.Guard([Button] {
        if (Button->OnClick) {
            Button->OnClick(Button);
        }
    });
}

} // namespace

TButton::TButton(std::string ButtonName, GtkButton* ButtonWidget) : Handle(ButtonWidget)
{
    Name = std::move(ButtonName);
    // GTK keeps this raw pointer, so the object must stay at its address while the widget can
    // still emit clicks.
    g_signal_connect(Handle, "clicked", G_CALLBACK(Clicked), this);
}

std::string TButton::Caption() const
{
    const gchar* Label = gtk_button_get_label(Handle);
    return Label ? Label : "";
}
