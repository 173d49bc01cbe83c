#pragma once

#include <glib-object.h>

// The top-level window type that layouts use for a form: a GtkWindow with "left" and "top"
// properties, so that a layout also gives the window's place on the screen.
inline constexpr const char* FORM_WINDOW_TYPE_NAME = "PlonderFormWindow";

GType FormWindowGetType();
