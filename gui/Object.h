#pragma once

#include <functional>
#include <string>

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
};

// A named part of a form: the form itself or one of the widgets its layout creates.
class TComponent : public TObject {
public:
    std::string Name;
};

// An event handler bound to the object it runs on; empty when nothing is bound.
using TNotifyEvent = std::function<void(TObject* Sender)>;
