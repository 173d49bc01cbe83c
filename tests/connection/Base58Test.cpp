// Catches a wrong alphabet order, wrong digit significance, missing wrap-around and a decoder
// that rejects what it should count as -1.
#include <gtest/gtest.h>

#include <random>

#include <deviceaccess/connection/Base58.h>

using deviceaccess::detail::Base58Decode;
using deviceaccess::detail::Base58Encode;

namespace {

TEST(Base58, EncodesKnownValues)
{
    const std::pair<uint64_t, const char*> Cases[] = {
        {0, "1"},
        {57, "Z"},
        {58, "21"},
        {3364, "211"},
        {33968, "b6E"},
        {4294967295u, "7xwQ9g"},
        {18446744073709551615u, "JPwcyDCgEup"},
    };
    for (const auto& [Value, Text] : Cases) {
        EXPECT_EQ(Base58Encode(Value), Text) << Value;
    }
}

TEST(Base58, DecodesKnownTexts)
{
    const std::pair<const char*, uint64_t> Cases[] = {
        {"b6E", 33968},
        {"11b6E", 33968},
        {"", 0},
        {"a", 9},
        {"A", 34},
        {"0", 18446744073709551615u}, // outside the alphabet: -1
        {"l", 18446744073709551615u}, // so is lowercase l
        {"21", 58},
        {"JPwcyDCgEup", 18446744073709551615u},
        {"JPwcyDCgEuq", 0}, // one past the largest value wraps to 0
    };
    for (const auto& [Text, Value] : Cases) {
        EXPECT_EQ(Base58Decode(Text), Value) << '"' << Text << '"';
    }
}

TEST(Base58, OnlyTheFirst255CharactersCount)
{
    const std::string Long = std::string(255, '1') + "b6E";
    EXPECT_EQ(Base58Decode(Long), 0u);
    EXPECT_EQ(Base58Decode(std::string(252, '1') + "b6E"), 33968u);
}

TEST(Base58, DecodeInvertsEncode)
{
    std::mt19937_64 Random(42);
    for (int i = 0; i < 10000; ++i) {
        const uint64_t Value = Random() >> (Random() % 64);
        ASSERT_EQ(Base58Decode(Base58Encode(Value)), Value);
    }
}

} // namespace
