#pragma once

#include "gui/Object.h"

#include <string>

typedef struct _GtkButton GtkButton;

// A push button that the form's layout created. The form's window owns the widget.
class TButton : public TComponent {
public:
    TButton(std::string ButtonName, GtkButton* ButtonWidget);

    std::string Caption() const;
    GtkButton* Widget() const { return Handle; }

    TNotifyEvent OnClick;

private:
    GtkButton* Handle;
};
