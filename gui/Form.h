#pragma once

#include "gui/Button.h"
#include "gui/FormClass.h"
#include "gui/Object.h"

#include <memory>
#include <vector>

typedef struct _GObject GObject;
typedef struct _GtkBuilder GtkBuilder;
typedef struct _GtkWindow GtkWindow;

// A window built from the layout description of its class (see FormClass.h and Layout.h).
// TApplication::CreateForm constructs it and then calls Build with the class's description.
class TForm : public TComponent {
public:
    TForm() = default;
    ~TForm() override;

    GtkWindow* Window() const { return Handle; }
    void Show();

    TNotifyEvent OnCreate;

private:
    friend class TApplication;
    void Build(const TFormClass& Class);
    void ApplyLayout(const TFormClass& Class, std::string_view Layout);
    void BindButtons(const TFormClass& Class, const std::vector<GObject*>& Objects);
    void BindEvents(const TFormClass& Class, GtkBuilder* Builder);
    void FollowLayoutTabOrder(const std::vector<GObject*>& Objects);

    GtkWindow* Handle = nullptr;
    std::vector<std::unique_ptr<TButton>> Buttons;
};
