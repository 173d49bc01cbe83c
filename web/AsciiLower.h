#pragma once

#include <string>
#include <string_view>

// Text with A-Z as a-z and every other byte as it is: HTTP's header names, media types and
// schemes compare case-insensitively in ASCII, whatever the locale says of other bytes.
std::string Lower(std::string_view Text);
