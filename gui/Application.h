#pragma once

#include "gui/Form.h"
#include "gui/FormClass.h"

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// When true, creating a form whose class has no layout description is an error; when false,
// such a form gets an empty window. Set it before the first form is created.
extern bool RequireFormLayout;

class TApplication {
public:
    void Initialize(int& Argc, char**& Argv);
    void SetIcon(const char* const* Xpm);

    // Stores the new form in Reference before its construction begins, as its handlers may
    // reach it through that reference. The first form created becomes the main form.
    template <class TFormType>
    void CreateForm(TFormType*& Reference);

    void Run();
    void Terminate();
    TForm* MainForm() const { return Main; }

    // The executable's file name without directory and extension.
    std::string Title() const { return ExeTitle; }

    // Runs Action and hands any exception to HandleException, so that no exception leaves
    // through a GTK frame. Every callback from GTK into program code goes through here.
    template <class TAction>
    void Guard(TAction&& Action) noexcept;

    void HandleException(std::exception_ptr Error) noexcept;

    bool CaptureExceptions = true;

private:
    void Adopt(std::unique_ptr<TForm> Form);

    std::string ExeTitle;
    bool Terminated = false;
    TForm* Main = nullptr;
    std::vector<std::unique_ptr<TForm>> Forms;
};

extern TApplication Application;

template <class TFormType>
void TApplication::CreateForm(TFormType*& Reference)
{
    static_assert(std::is_base_of_v<TForm, TFormType>);
    struct TRelease {
        void operator()(void* Storage) const { ::operator delete(Storage); }
    };
    std::unique_ptr<void, TRelease> Storage(::operator new(sizeof(TFormType)));
    Reference = static_cast<TFormType*>(Storage.get());
    try {
        std::unique_ptr<TForm> Form(new (Storage.get()) TFormType());
        Storage.release();
        Form->Build(FormClassOf<TFormType>());
        Adopt(std::move(Form));
    } catch (...) {
        Reference = nullptr;
        throw;
    }
}

template <class TAction>
void TApplication::Guard(TAction&& Action) noexcept
{
    try {
        std::forward<TAction>(Action)();
    } catch (...) {
        HandleException(std::current_exception());
    }
}
