// Forms that raise, lack a layout or disagree with their layout, run by the GUI tests as
// `FormTestApp SCENARIO [MESSAGE]`; each step it takes is written to standard output.
#include "connection/Exceptions.h"
#include "gui/Application.h"
#include "tests/gui/EventTrace.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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
        if (Scenario == "create-raises")
            throw Exception(Message);
        if (Scenario == "threads") {
            for (int Index = 0; Index < 3; ++Index) {
                // Never joined nor stopped, like the connection's threads in the program.
                new std::thread([] {
                    for (;;)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
