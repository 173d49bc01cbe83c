/*
 * Draws a TViewState with cairo inside a GTK drawing area. Redraw only asks for a repaint; GTK
 * later emits expose-event, and OnExpose hands a clipped cairo context to Paint. Paint draws the
 * whole picture from the state as it is at that moment, and nothing is cached between paints.
 */
#include "sim/view/LampPanel.h"

#include <cmath>
#include <string>

#include "sim/view/ViewLayout.h"

namespace {

using namespace viewlayout;

struct TColour {
    double R, G, B;
};

constexpr TColour BACKGROUND{0.93, 0.93, 0.91};
constexpr TColour LAMP_ON{1.00, 0.80, 0.10};
constexpr TColour LAMP_OFF{0.25, 0.25, 0.25};
constexpr TColour LINE_HELD{0.90, 0.10, 0.10};
constexpr TColour LINE_RELEASED{0.35, 0.35, 0.35};
constexpr TColour UNKNOWN{0.78, 0.78, 0.78};
constexpr TColour TEXT{0.10, 0.10, 0.10};
constexpr TColour WARNING{0.75, 0.00, 0.00};

void SetColour(cairo_t* Cairo, TColour Colour)
{
    cairo_set_source_rgb(Cairo, Colour.R, Colour.G, Colour.B);
}

void Disc(cairo_t* Cairo, double X, double Y, double Radius, TColour Fill)
{
    cairo_new_path(Cairo); // no line from where the last text ended
    cairo_arc(Cairo, X, Y, Radius, 0, 2 * M_PI);
    SetColour(Cairo, Fill);
    // Keeps the circle as the current path, so the stroke below outlines the same disc.
    cairo_fill_preserve(Cairo);
    SetColour(Cairo, TEXT);
    cairo_set_line_width(Cairo, 1.5);
    cairo_stroke(Cairo);
}

void Text(cairo_t* Cairo, double X, double Y, const std::string& Words, double Size, bool Centred, TColour Colour)
{
    cairo_select_font_face(Cairo, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(Cairo, Size);
    cairo_text_extents_t Extents;
    cairo_text_extents(Cairo, Words.c_str(), &Extents);
    // X is the middle of the visible glyphs when Centred, otherwise where the text starts.
    const double Left = Centred ? X - Extents.width / 2 - Extents.x_bearing : X;
    // Puts the middle of the glyphs at Y, not the baseline. With height 10 and y_bearing -10 the
    // baseline lands at Y + 5, and the glyphs span Y - 5 to Y + 5.
    cairo_move_to(Cairo, Left, Y - Extents.height / 2 - Extents.y_bearing);
    SetColour(Cairo, Colour);
    cairo_show_text(Cairo, Words.c_str());
}

} // namespace

TLampPanel::TLampPanel(const TViewState& State) : State(State), Area(gtk_drawing_area_new())
{
    gtk_widget_set_size_request(Area, WIDTH, HEIGHT);
    // The handler holds a bare `this` and the panel a reference to State, so both must live as
    // long as Area can be exposed.
    g_signal_connect(Area, "expose-event", G_CALLBACK(&TLampPanel::OnExpose), this);
}

void TLampPanel::Redraw()
{
    // Requests made before the next paint merge into one.
    gtk_widget_queue_draw(Area);
}

gboolean TLampPanel::OnExpose(GtkWidget* Widget, GdkEventExpose* Event, gpointer Self)
{
    cairo_t* Cairo = gdk_cairo_create(gtk_widget_get_window(Widget));
    gdk_cairo_region(Cairo, Event->region);
    cairo_clip(Cairo);
    static_cast<TLampPanel*>(Self)->Paint(Cairo);
    cairo_destroy(Cairo);
    return TRUE;
}

void TLampPanel::Paint(cairo_t* Cairo) const
{
    SetColour(Cairo, BACKGROUND);
    cairo_paint(Cairo);
    const bool Known = State.Connected;
    for (int Socket = 0; Socket < 4; ++Socket) {
        const bool On = State.Sockets[static_cast<size_t>(Socket)];
        Disc(Cairo, LampX(Socket), LAMP_Y, LAMP_RADIUS, !Known ? UNKNOWN : On ? LAMP_ON : LAMP_OFF);
        Text(Cairo, LampX(Socket), LAMP_Y + LAMP_RADIUS + 11, std::string(1, static_cast<char>('A' + Socket)), 13, true,
             TEXT);
    }
    // Index counts through both ports, so b0 is 8 and b1 is 9; b1, for example, lands under socket
    // B at x 116, y 145.
    const struct {
        int Index;
        const char* Label;
    } Wired[] = {{0, "a0"}, {1, "a1"}, {2, "a2"}, {3, "a3"}, {8, "b0 Off"}, {9, "b1 On"}};
    for (const auto& Line : Wired) {
        const bool Held = State.Lines[static_cast<size_t>(Line.Index)];
        const int X = IndicatorX(Line.Index);
        const int Y = IndicatorY(Line.Index);
        Disc(Cairo, X, Y, INDICATOR_RADIUS, !Known ? UNKNOWN : Held ? LINE_HELD : LINE_RELEASED);
        Text(Cairo, X + INDICATOR_RADIUS + 4, Y, Line.Label, 10, false, TEXT);
    }
    // The lamps and lines are already grey here; the client count and last press are left out, as
    // neither is current without a connection.
    if (!Known) {
        Text(Cairo, 12, TEXT_Y, "not connected", 13, false, WARNING);
        return;
    }
    Text(Cairo, CLIENTS_X, IndicatorY(8), "clients: " + std::to_string(State.Clients), 11, false, TEXT);
    Text(Cairo, 12, TEXT_Y, State.LastPress.empty() ? "no press yet" : "last press: " + State.LastPress, 12, false,
         TEXT);
}
