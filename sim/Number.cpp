/*
 * Turns text into an unsigned integer within given limits, or throws when any part of the text
 * does not fit.
 */
#include "sim/Number.h"

#include <charconv>

uint64_t ParseNumber(std::string_view Text, uint64_t Min, uint64_t Max)
{
    // A bare "0x" is too short to count as hex: it is read as decimal, stops at the x and is
    // refused.
    const bool Hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
    const std::string_view Digits = Hex ? Text.substr(2) : Text;
    uint64_t Value = 0;
    const auto [End, Error] = std::from_chars(Digits.data(), Digits.data() + Digits.size(), Value, Hex ? 16 : 10);
    if (Digits.empty() || Error != std::errc{} || End != Digits.data() + Digits.size() || Value < Min || Value > Max) {
        throw ENumber("'" + std::string(Text) + "' is not a number from " + std::to_string(Min) + " to " +
                      std::to_string(Max));
    }
    return Value;
}
