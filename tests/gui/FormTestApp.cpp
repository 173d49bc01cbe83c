// Forms that raise, lack a layout or disagree with their layout, run by the GUI tests as
// `FormTestApp SCENARIO [MESSAGE]`; each step it takes is written to standard output, and with
// create-raises-show-buttons what the error dialog's buttons read.
#include <deviceaccess/connection/Exceptions.h>

#include "gui/Application.h"
#include "tests/gui/EventTrace.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

using deviceaccess::Exception;

namespace {

std::string Scenario;
std::string Message;

class TFormTest : public TForm {
public:
    TButton* ButtonRaise = nullptr;
    TButton* ButtonEcho = nullptr;

    void FormCreate(TObject* Sender)
    {
        TraceEvent(__func__, Sender);
        if (Scenario.starts_with("create-raises")) {
            throw Exception(Message);
        }
        if (Scenario == "threads") {
            for (int Index = 0; Index < 3; ++Index) {
                // Never joined nor stopped, like the connection's threads in the program.
                new std::thread([] {
                    for (;;) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                });
            }
        }
    }
    void ButtonRaiseClick(TObject* Sender)
    {
        TraceEvent(__func__, Sender);
        throw Exception(Message);
    }
    void ButtonEchoClick(TObject* Sender) { TraceEvent(__func__, Sender); }
};

// The same layout seen by classes that lack a handler or a button field it names.
class TFormFewHandlers : public TFormTest {};
class TFormFewButtons : public TFormTest {};
class TFormNoLayout : public TFormTest {};

// The text a button shows, without its mnemonic mark: that of the label inside it.
std::string ShownText(GtkWidget* Widget)
{
    if (GTK_IS_LABEL(Widget)) {
        return gtk_label_get_text(GTK_LABEL(Widget));
    }
    std::string Text;
    if (GTK_IS_CONTAINER(Widget)) {
        GList* Children = gtk_container_get_children(GTK_CONTAINER(Widget));
        for (GList* Child = Children; Child != nullptr && Text.empty(); Child = Child->next) {
            Text = ShownText(GTK_WIDGET(Child->data));
        }
        g_list_free(Children);
    }
    return Text;
}

// Writes "DialogButtons" and what each of a dialog's buttons reads, as the dialog is mapped.
gboolean ReportDialogButtons(GSignalInvocationHint*, guint, const GValue* Values, gpointer)
{
    GObject* Object = G_OBJECT(g_value_get_object(&Values[0]));
    if (!GTK_IS_DIALOG(Object)) {
        return TRUE;
    }
    std::string Line = "DialogButtons";
    GList* Buttons = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(Object))));
    for (GList* Button = Buttons; Button != nullptr; Button = Button->next) {
        Line += " [" + ShownText(GTK_WIDGET(Button->data)) + "]";
    }
    g_list_free(Buttons);
    std::printf("%s\n", Line.c_str());
    std::fflush(stdout);
    return TRUE;
}

} // namespace

namespace {

constexpr TFieldEntry TestFields[] = {
    Published<&TFormTest::ButtonRaise>("ButtonRaise"),
    Published<&TFormTest::ButtonEcho>("ButtonEcho"),
};
constexpr THandlerEntry TestHandlers[] = {
    Handler<&TFormTest::FormCreate>("FormCreate"),
    Handler<&TFormTest::ButtonRaiseClick>("ButtonRaiseClick"),
    Handler<&TFormTest::ButtonEchoClick>("ButtonEchoClick"),
};

} // namespace

template <>
const TFormClass& FormClassOf<TFormTest>()
{
    static constexpr TFormClass Class{"TFormTest", TestFields, TestHandlers};
    return Class;
}

template <>
const TFormClass& FormClassOf<TFormFewHandlers>()
{
    static constexpr TFormClass Class{"TFormFewHandlers", TestFields, std::span(TestHandlers).first(2)};
    return Class;
}

template <>
const TFormClass& FormClassOf<TFormFewButtons>()
{
    static constexpr TFormClass Class{"TFormFewButtons", std::span(TestFields).first(1), TestHandlers};
    return Class;
}

template <>
const TFormClass& FormClassOf<TFormNoLayout>()
{
    static constexpr TFormClass Class{"TFormNoLayout", TestFields, TestHandlers};
    return Class;
}

int main(int argc, char** argv)
{
    Scenario = argc > 1 ? argv[1] : "";
    Message = argc > 2 ? argv[2] : "";
    RequireFormLayout = Scenario != "no-layout-allowed";
    Application.Initialize(argc, argv);
    if (Scenario == "create-raises-show-buttons") {
        // The signal exists once the class does.
        g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
        g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, ReportDialogButtons, nullptr, nullptr);
    }
    try {
        if (Scenario == "few-handlers") {
            TFormFewHandlers* Form;
            Application.CreateForm(Form);
        } else if (Scenario == "few-buttons") {
            TFormFewButtons* Form;
            Application.CreateForm(Form);
        } else if (Scenario.starts_with("no-layout")) {
            TFormNoLayout* Form;
            Application.CreateForm(Form);
        } else {
            TFormTest* Form;
            Application.CreateForm(Form);
        }
    } catch (const std::exception& Error) {
        std::printf("CreateForm failed: %s\n", Error.what());
        std::fflush(stdout);
        std::_Exit(3);
    }
    std::printf("Run\n");
    std::fflush(stdout);
    Application.Run();
    std::_Exit(0);
}
