#include "gui/ErrorDialog.h"

#include <gtk/gtk.h>

#include <memory>

namespace {

// A button with a fixed label that keeps the stock item's icon.
GtkWidget* AddButton(GtkDialog* Dialog, const char* Label, const char* StockIcon, int Response)
{
    GtkWidget* Button = gtk_dialog_add_button(Dialog, Label, Response);
    gtk_button_set_image(GTK_BUTTON(Button), gtk_image_new_from_stock(StockIcon, GTK_ICON_SIZE_BUTTON));
    return Button;
}

} // namespace

std::string ErrorDialogText(const std::string& Message)
{
    std::string Text = Message;
    if (!Text.ends_with('.')) {
        Text += '.';
    }
    return Text + "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the program.";
}

bool ShowErrorDialog(const std::string& Title, const std::string& Message, GtkWindow* Parent)
{
    const auto Destroy = [](GtkWidget* Widget) { gtk_widget_destroy(Widget); };
    std::unique_ptr<GtkWidget, decltype(Destroy)> Dialog(gtk_message_dialog_new(Parent, GTK_DIALOG_MODAL,
                                                                                GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                                                                                "%s", ErrorDialogText(Message).c_str()),
                                                         Destroy);
    gtk_window_set_title(GTK_WINDOW(Dialog.get()), Title.c_str());
    // Plain labels, not stock items: stock items follow the locale, and the text above names the
    // buttons "OK" and "Cancel" in every language.
    GtkWidget* Ok = AddButton(GTK_DIALOG(Dialog.get()), "_OK", GTK_STOCK_OK, GTK_RESPONSE_OK);
    AddButton(GTK_DIALOG(Dialog.get()), "_Cancel", GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(Dialog.get()), GTK_RESPONSE_OK);
    // The message label is selectable and would otherwise take the focus with all its text selected.
    gtk_widget_grab_focus(Ok);
    return gtk_dialog_run(GTK_DIALOG(Dialog.get())) == GTK_RESPONSE_OK;
}
