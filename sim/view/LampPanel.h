#pragma once

#include <gtk/gtk.h>

#include "sim/view/ViewState.h"

// A drawing area that paints a TViewState: four socket lamps, the six wired lines and a line
// of text. Redraw after every change of the state.
class TLampPanel {
public:
    explicit TLampPanel(const TViewState& State);

    GtkWidget* Widget() const { return Area; }
    void Redraw();

private:
    static gboolean OnExpose(GtkWidget* Widget, GdkEventExpose* Event, gpointer Self);
    void Paint(cairo_t* Cairo) const;

    const TViewState& State;
    GtkWidget* Area;
};
