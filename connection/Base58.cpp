#include "Base58.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace deviceaccess::detail {

namespace {

constexpr size_t MaxEncodedLength = 255;

// Character code to digit value, -1 for characters outside the alphabet.
constexpr std::array<int8_t, 256> MakeDigitTable()
{
    std::array<int8_t, 256> Table{};
    Table.fill(-1);
    for (int8_t i = 0; i < 58; ++i) {
        Table[static_cast<uint8_t>(BASE58_ALPHABET[i])] = i;
    }
    return Table;
}

constexpr std::array<int8_t, 256> DigitTable = MakeDigitTable();

} // namespace

std::string Base58Encode(uint64_t Value)
{
    std::string Result;
    // For 58 the loop yields '1' and leaves 1, which adds '2'; reversed, that is "21". Zero skips
    // the loop and gives "1".
    while (Value >= 58) {
        Result.push_back(BASE58_ALPHABET[Value % 58]);
        Value /= 58;
    }
    Result.push_back(BASE58_ALPHABET[Value]);
    std::reverse(Result.begin(), Result.end());
    return Result;
}

uint64_t Base58Decode(const std::string& Encoded)
{
    const size_t Length = std::min(Encoded.size(), MaxEncodedLength);
    uint64_t Result = 0;
    uint64_t Base = 1;
    for (size_t i = Length; i-- > 0;) {
        const int8_t Index = DigitTable[static_cast<uint8_t>(Encoded[i])];
        // Unsigned wrap-around is the defined behaviour here: an Index of -1 subtracts Base.
        Result += static_cast<uint64_t>(static_cast<int64_t>(Index)) * Base;
        Base *= 58;
    }
    return Result;
}

} // namespace deviceaccess::detail
