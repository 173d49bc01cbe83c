#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// A layout description compiled into the program. Every record lands in one linker section, so
// a form finds its layout by its class name without any registration code running at start-up.
struct TLayoutRecord {
    const char* ClassName;
    const char* Data;
    std::size_t Size;
};

#define PLONDER_LAYOUT_SECTION "plonder_layouts"

// The section holds pointers only: pointers pack without padding, where the compiler may align
// whole records beyond their size.
#define PLONDER_LAYOUT(Id, ClassNameText, Bytes)                                                                       \
    constinit const TLayoutRecord Id = {ClassNameText, Bytes, sizeof(Bytes)};                                          \
    [[gnu::used, gnu::section(PLONDER_LAYOUT_SECTION)]] constinit const TLayoutRecord* const Id##Entry = &Id

std::optional<std::string_view> FindLayout(std::string_view ClassName);
