#include "gui/Layout.h"

// The linker defines these for the section; weak, so a program without layouts still links.
extern "C" {
[[gnu::weak]] extern const TLayoutRecord* const __start_plonder_layouts[];
[[gnu::weak]] extern const TLayoutRecord* const __stop_plonder_layouts[];
}

std::optional<std::string_view> FindLayout(std::string_view ClassName)
{
    if (__start_plonder_layouts == nullptr) {
        return std::nullopt;
    }
    for (const TLayoutRecord* const* Entry = __start_plonder_layouts; Entry != __stop_plonder_layouts; ++Entry) {
        if (ClassName == (*Entry)->ClassName) {
            return std::string_view((*Entry)->Data, (*Entry)->Size);
        }
    }
    return std::nullopt;
}
