/*
 * Lowers ASCII letters in a copy, leaving the caller's text untouched.
 */
#include "web/AsciiLower.h"

std::string Lower(std::string_view Text)
{
    std::string Out(Text);
    for (char& C : Out) {
        if (C >= 'A' && C <= 'Z') {
            C = static_cast<char>(C - 'A' + 'a');
        }
    }
    return Out;
}
