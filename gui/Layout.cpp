#include "gui/Layout.h"

// The linker defines these for the section; weak, so a program without layouts still links.
extern "C" {
[[gnu::weak]] extern const TLayoutRecord __start_plonder_layouts[];
[[gnu::weak]] extern const TLayoutRecord __stop_plonder_layouts[];
}

std::optional<std::string_view> FindLayout(std::string_view ClassName)
{
    if (__start_plonder_layouts == nullptr)
        return std::nullopt;
    for (const TLayoutRecord* Record = __start_plonder_layouts; Record != __stop_plonder_layouts; ++Record) {
        if (ClassName == Record->ClassName)
            return std::string_view(Record->Data, Record->Size);
    }
    return std::nullopt;
}
