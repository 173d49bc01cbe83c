#pragma once

#include <span>
#include <string_view>

class TButton;
class TForm;
class TObject;

// What a form class offers its layout: the fields that receive the layout's buttons and the
// operations its events may name. Each form class provides one through FormClassOf<T>.
struct TFieldEntry {
    std::string_view Name;
    TButton*& (*Field)(TForm& Form);
};

struct THandlerEntry {
    std::string_view Name;
    void (*Call)(TForm& Form, TObject* Sender);
};

struct TFormClass {
    std::string_view Name;
    std::span<const TFieldEntry> Fields;
    std::span<const THandlerEntry> Handlers;
};

template <class TFormType>
const TFormClass& FormClassOf();

namespace FormClassDetail {
template <class T>
struct MemberOf;
template <class TClass, class TMember>
struct MemberOf<TMember TClass::*> {
    using Class = TClass;
};
} // namespace FormClassDetail

template <auto Member>
constexpr TFieldEntry Published(std::string_view Name)
{
    using TClass = typename FormClassDetail::MemberOf<decltype(Member)>::Class;
    return {Name, [](TForm& Form) -> TButton*& { return static_cast<TClass&>(Form).*Member; }};
}

template <auto Method>
constexpr THandlerEntry Handler(std::string_view Name)
{
    using TClass = typename FormClassDetail::MemberOf<decltype(Method)>::Class;
    return {Name, [](TForm& Form, TObject* Sender) { (static_cast<TClass&>(Form).*Method)(Sender); }};
}
