#include "gui/Form.h"

#include <deviceaccess/connection/Exceptions.h>

#include "gui/Application.h"
#include "gui/FormWindow.h"
#include "gui/Layout.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <string>

using deviceaccess::Exception;

namespace {

struct TUnref {
    void operator()(gpointer Object) const { g_object_unref(Object); }
};

// Searches in order, so the first of two entries with the same name wins; null means there is
// none.
template <class TEntry>
const TEntry* Find(std::span<const TEntry> Entries, std::string_view Name)
{
    const auto Found = std::ranges::find(Entries, Name, &TEntry::Name);
    return Found == Entries.end() ? nullptr : &*Found;
}

std::string Text(std::string_view View)
{
    return std::string(View);
}

// Closing the main form ends the main loop, while closing another form only hides it. Returning
// TRUE stops GTK's default handling, which would destroy a window the form still points to.
gboolean DeleteEvent(GtkWidget*, GdkEvent*, gpointer Data)
{
    auto* Form = static_cast<TForm*>(Data);
    Application.Guard([Form] {
        if (Application.MainForm() == Form) {
            Application.Terminate();
        } else {
            gtk_widget_hide(GTK_WIDGET(Form->Window()));
        }
    });
    return TRUE;
}

// Handed through gtk_builder_connect_signals_full, which must not see an exception: the first
// error is kept here and raised once GTK has returned.
struct TBinding {
    TForm& Form;
    const TFormClass& Class;
    std::vector<std::unique_ptr<TButton>>& Buttons;
    std::string Error;
};

// The function pointer is copied but the form is held by reference, so the event must not be
// called after the form is gone.
TNotifyEvent Bind(TForm& Form, const THandlerEntry& Handler)
{
    return [&Form, Call = Handler.Call](TObject* Sender) { Call(Form, Sender); };
}

void ConnectSignal(GtkBuilder*, GObject* Object, const gchar* Signal, const gchar* HandlerName, GObject*, GConnectFlags,
                   gpointer Data)
{
    auto& Binding = *static_cast<TBinding*>(Data);
    // The builder goes on to the remaining signals after a failure; skipping them keeps the first
    // error.
    if (!Binding.Error.empty()) {
        return;
    }
    const gchar* ObjectName = GTK_IS_BUILDABLE(Object) ? gtk_buildable_get_name(GTK_BUILDABLE(Object)) : nullptr;
    const std::string Name = ObjectName ? ObjectName : "?";
    const THandlerEntry* Handler = Find(Binding.Class.Handlers, HandlerName);
    if (Handler == nullptr) {
        Binding.Error = "Layout of " + Text(Binding.Class.Name) + " binds " + Name + "." + Signal + " to " +
                        HandlerName + ", which " + Text(Binding.Class.Name) + " does not offer";
        return;
    }
    const std::string_view Event = Signal;
    // Nothing is connected in GTK here: "create" is just a name in the layout, and Build calls
    // OnCreate itself.
    if (Object == G_OBJECT(Binding.Form.Window()) && Event == "create") {
        Binding.Form.OnCreate = Bind(Binding.Form, *Handler);
        return;
    }
    // The TButton constructor has already connected the widget's signal, so setting OnClick is
    // enough.
    if (GTK_IS_BUTTON(Object) && Event == "clicked") {
        for (const auto& Button : Binding.Buttons) {
            if (G_OBJECT(Button->Widget()) == Object) {
                Button->OnClick = Bind(Binding.Form, *Handler);
                return;
            }
        }
    }
    Binding.Error = "Layout of " + Text(Binding.Class.Name) + " binds the unsupported event " + Name + "." + Signal;
}

} // namespace

TForm::~TForm()
{
    // Handle is still null if Build failed before it had a window. Destroying makes GTK let go of
    // the window and its children, and the unref returns the form's own reference. The TButton
    // objects outlive this, as members are destroyed after the body.
    if (Handle != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(Handle));
        g_object_unref(Handle);
    }
}

void TForm::Show()
{
    gtk_widget_show(GTK_WIDGET(Handle));
}

void TForm::Build(const TFormClass& Class)
{
    // GtkBuilder finds types by name, so the window type must be registered before a layout that
    // names it is parsed.
    FormWindowGetType();
    const std::optional<std::string_view> Layout = FindLayout(Class.Name);
    if (Layout) {
        ApplyLayout(Class, *Layout);
    } else if (RequireFormLayout) {
        throw Exception("Form class " + Text(Class.Name) + " has no layout description");
    } else {
        // Leaves the form with a reference of its own, as ApplyLayout does, so the destructor can
        // release both kinds of window alike.
        Handle = GTK_WINDOW(g_object_ref_sink(g_object_new(FormWindowGetType(), nullptr)));
        Name = Text(Class.Name);
    }
    g_signal_connect(Handle, "delete-event", G_CALLBACK(DeleteEvent), this);
    // OnCreate runs once the buttons and events are bound. An exception from it goes to
    // HandleException and does not make Build fail.
    Application.Guard([this] {
        if (OnCreate) {
            OnCreate(this);
        }
    });
    gtk_widget_realize(GTK_WIDGET(Handle));
}

void TForm::ApplyLayout(const TFormClass& Class, std::string_view Layout)
{
    std::unique_ptr<GtkBuilder, TUnref> Builder(gtk_builder_new());
    GError* RawError = nullptr;
    if (gtk_builder_add_from_string(Builder.get(), Layout.data(), Layout.size(), &RawError) == 0) {
        std::unique_ptr<GError, decltype(&g_error_free)> Error(RawError, g_error_free);
        throw Exception("Layout of " + Text(Class.Name) + " is invalid: " + Error->message);
    }

    std::vector<GObject*> Objects;
    // Only the list cells are freed here; the objects belong to the builder.
    std::unique_ptr<GSList, decltype(&g_slist_free)> List(gtk_builder_get_objects(Builder.get()), g_slist_free);
    for (GSList* Item = List.get(); Item != nullptr; Item = Item->next) {
        Objects.push_back(G_OBJECT(Item->data));
    }

    std::vector<GObject*> Windows;
    std::ranges::copy_if(Objects, std::back_inserter(Windows), [](GObject* Object) { return GTK_IS_WINDOW(Object); });
    // Dialogs are GtkWindows too, so a layout with one window and one dialog counts two and is
    // refused.
    if (Windows.size() != 1) {
        throw Exception("Layout of " + Text(Class.Name) + " must hold exactly one window");
    }
    // The extra reference keeps the window alive when the builder is released at the end of this
    // method.
    Handle = GTK_WINDOW(g_object_ref(Windows.front()));
    Name = gtk_buildable_get_name(GTK_BUILDABLE(Handle));

    BindButtons(Class, Objects);
    BindEvents(Class, Builder.get());
    FollowLayoutTabOrder(Objects);
}

void TForm::BindButtons(const TFormClass& Class, const std::vector<GObject*>& Objects)
{
    // Checks both directions: each button in the layout needs a field, and afterwards each field
    // needs a button. Toggle and check buttons derive from GtkButton, so they count as well.
    for (GObject* Object : Objects) {
        if (!GTK_IS_BUTTON(Object)) {
            continue;
        }
        const std::string ButtonName = gtk_buildable_get_name(GTK_BUILDABLE(Object));
        const TFieldEntry* Field = Find(Class.Fields, ButtonName);
        if (Field == nullptr) {
            throw Exception("Layout of " + Text(Class.Name) + " names the button " + ButtonName + ", which " +
                            Text(Class.Name) + " does not offer");
        }
        Buttons.push_back(std::make_unique<TButton>(ButtonName, GTK_BUTTON(Object)));
        // Field returns a reference to the form's member, so this fills it in. The member only
        // borrows the button, which Buttons owns.
        Field->Field(*this) = Buttons.back().get();
    }
    for (const TFieldEntry& Field : Class.Fields) {
        // Works only if the form class initialises its button fields to null.
        if (Field.Field(*this) == nullptr) {
            throw Exception(Text(Class.Name) + "." + Text(Field.Name) + " has no button in its layout");
        }
    }
}

void TForm::BindEvents(const TFormClass& Class, GtkBuilder* Builder)
{
    // Can live on the stack, because the builder makes its calls to ConnectSignal before it
    // returns.
    TBinding Binding{*this, Class, Buttons, {}};
    gtk_builder_connect_signals_full(Builder, ConnectSignal, &Binding);
    if (!Binding.Error.empty()) {
        throw Exception(Binding.Error);
    }
}

// GTK orders the focus of a container's children by their place on the screen; a layout orders
// it by the order in which it lists them.
void TForm::FollowLayoutTabOrder(const std::vector<GObject*>& Objects)
{
    for (GObject* Object : Objects) {
        // Windows and buttons are containers in GTK too, but each is a GtkBin with a single child,
        // so there is nothing to order.
        if (!GTK_IS_CONTAINER(Object) || GTK_IS_WINDOW(Object) || GTK_IS_BUTTON(Object)) {
            continue;
        }
        std::unique_ptr<GList, decltype(&g_list_free)> Children(gtk_container_get_children(GTK_CONTAINER(Object)),
                                                                g_list_free);
        gtk_container_set_focus_chain(GTK_CONTAINER(Object), Children.get());
    }
}
