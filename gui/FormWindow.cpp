/*
 * Registers a GtkWindow subclass with the integer properties "left" and "top", so that a layout
 * can place the window like it sets other properties. FormWindowGetType registers the type on its
 * first call, and GObject runs ClassInit before the first instance exists. Setting either property
 * moves the window at once.
 */
#include "gui/FormWindow.h"

#include <gtk/gtk.h>

namespace {

// GObject needs the parent struct first, so that a pointer to this is also a valid GtkWindow
// pointer. It zero-fills instances, so both coordinates start at 0, the default the properties
// declare.
struct TFormWindowInstance {
    GtkWindow Parent;
    gint Left;
    gint Top;
};

struct TFormWindowClass {
    GtkWindowClass Parent;
};

// GObject reserves property ID 0, so the IDs start at 1.
enum : guint { PROP_LEFT = 1, PROP_TOP };

TFormWindowInstance* Instance(GObject* Object)
{
    return G_TYPE_CHECK_INSTANCE_CAST(Object, FormWindowGetType(), TFormWindowInstance);
}

void SetProperty(GObject* Object, guint Id, const GValue* Value, GParamSpec* Spec)
{
    TFormWindowInstance* Window = Instance(Object);
    switch (Id) {
    case PROP_LEFT:
        Window->Left = g_value_get_int(Value);
        break;
    case PROP_TOP:
        Window->Top = g_value_get_int(Value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(Object, Id, Spec);
        return;
    }
    // Uses both stored values, so the order of setting does not matter: left 100 moves to (100,
    // 0), then top 50 to (100, 50).
    gtk_window_move(GTK_WINDOW(Object), Window->Left, Window->Top);
}

void GetProperty(GObject* Object, guint Id, GValue* Value, GParamSpec* Spec)
{
    const TFormWindowInstance* Window = Instance(Object);
    switch (Id) {
    case PROP_LEFT:
        g_value_set_int(Value, Window->Left);
        break;
    case PROP_TOP:
        g_value_set_int(Value, Window->Top);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(Object, Id, Spec);
    }
}

void ClassInit(gpointer Class, gpointer)
{
    GObjectClass* ObjectClass = G_OBJECT_CLASS(Class);
    ObjectClass->set_property = SetProperty;
    ObjectClass->get_property = GetProperty;
    const auto Flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        ObjectClass, PROP_LEFT,
        g_param_spec_int("left", "Left", "Screen x of the window", G_MININT, G_MAXINT, 0, Flags));
    g_object_class_install_property(
        ObjectClass, PROP_TOP, g_param_spec_int("top", "Top", "Screen y of the window", G_MININT, G_MAXINT, 0, Flags));
}

} // namespace

GType FormWindowGetType()
{
    // A type name can be registered only once per process; the static keeps later calls from
    // trying again.
    static const GType Type =
        g_type_register_static_simple(GTK_TYPE_WINDOW, FORM_WINDOW_TYPE_NAME, sizeof(TFormWindowClass), ClassInit,
                                      sizeof(TFormWindowInstance), nullptr, GTypeFlags{});
    return Type;
}
