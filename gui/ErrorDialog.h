#pragma once

#include <string>

typedef struct _GtkWindow GtkWindow;

// The text of the dialog that reports an exception which escaped an event handler.
std::string ErrorDialogText(const std::string& Message);

// Shows the modal error dialog and returns true for OK, false for Cancel or a closed dialog.
bool ShowErrorDialog(const std::string& Title, const std::string& Message, GtkWindow* Parent);
