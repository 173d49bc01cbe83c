// Catches wrong byte order, sign handling, altered float bit patterns, text padding mistakes and
// any read or write outside the array.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <deviceaccess/connection/Exceptions.h>
#include <deviceaccess/connection/LEConverter.h>

using deviceaccess::EQuandelException;
using deviceaccess::TByteArray;
using deviceaccess::detail::LEConvertBooleanFrom;
using deviceaccess::detail::LEConvertBooleanTo;
using deviceaccess::detail::LEConvertCharFrom;
using deviceaccess::detail::LEConvertCharTo;
using deviceaccess::detail::LEConvertFloatFrom;
using deviceaccess::detail::LEConvertFloatTo;
using deviceaccess::detail::LEConvertInt16From;
using deviceaccess::detail::LEConvertInt16To;
using deviceaccess::detail::LEConvertInt32From;
using deviceaccess::detail::LEConvertInt32To;
using deviceaccess::detail::LEConvertInt64From;
using deviceaccess::detail::LEConvertInt64To;
using deviceaccess::detail::LEConvertInt8From;
using deviceaccess::detail::LEConvertInt8To;
using deviceaccess::detail::LEConvertStringFrom;
using deviceaccess::detail::LEConvertStringTo;
using deviceaccess::detail::LEConvertUInt16From;
using deviceaccess::detail::LEConvertUInt16To;
using deviceaccess::detail::LEConvertUInt32From;
using deviceaccess::detail::LEConvertUInt32To;
using deviceaccess::detail::LEConvertUInt64From;
using deviceaccess::detail::LEConvertUInt64To;
using deviceaccess::detail::LEConvertUInt8From;
using deviceaccess::detail::LEConvertUInt8To;

namespace {

// One writer call with its value and offset fixed inside it. The lambdas capture nothing, so they
// convert to a plain function pointer. Expected holds the field's own bytes only; the surrounding
// 0xAA bytes are added when the result is compared.
struct WriteCase {
    const char* Name;
    void (*Write)(TByteArray&);
    TByteArray Expected;
};

// Each case writes at offset 1 of a 10-byte array of 0xAA, so neighbouring bytes are checked too.
TByteArray Framed(const TByteArray& Field)
{
    // A field may have at most 9 bytes, or the copy would run past the end. {0x34, 0x12} becomes
    // AA 34 12 followed by seven AA, and an 8-byte field still leaves one guard byte on each side.
    TByteArray Result(10, 0xAA);
    std::copy(Field.begin(), Field.end(), Result.begin() + 1);
    return Result;
}

// 33968 is 0x84B0, hence B0 84 00 00. The text cases fix the field width: shorter text is filled
// up with zeros, longer text is cut at the width without a terminator, and a NUL inside the text
// is copied like any other character. That last case gives std::string its length of 3, because a
// bare literal would end at the NUL.
const WriteCase WriteCases[] = {
    {"UInt16", [](TByteArray& d) { LEConvertUInt16To(0x1234, 1, d); }, {0x34, 0x12}},
    {"Int16", [](TByteArray& d) { LEConvertInt16To(-2, 1, d); }, {0xFE, 0xFF}},
    {"Int32", [](TByteArray& d) { LEConvertInt32To(-1, 1, d); }, {0xFF, 0xFF, 0xFF, 0xFF}},
    {"UInt32", [](TByteArray& d) { LEConvertUInt32To(33968, 1, d); }, {0xB0, 0x84, 0x00, 0x00}},
    {"UInt64", [](TByteArray& d) { LEConvertUInt64To(0x0102030405060708ULL, 1, d); }, {8, 7, 6, 5, 4, 3, 2, 1}},
    {"Int64", [](TByteArray& d) { LEConvertInt64To(-2, 1, d); }, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"Int8", [](TByteArray& d) { LEConvertInt8To(-128, 1, d); }, {0x80}},
    {"UInt8", [](TByteArray& d) { LEConvertUInt8To(0xC3, 1, d); }, {0xC3}},
    {"Float", [](TByteArray& d) { LEConvertFloatTo(1.0f, 1, d); }, {0x00, 0x00, 0x80, 0x3F}},
    {"BooleanTrue", [](TByteArray& d) { LEConvertBooleanTo(true, 1, d); }, {0x01}},
    {"BooleanFalse", [](TByteArray& d) { LEConvertBooleanTo(false, 1, d); }, {0x00}},
    {"Char", [](TByteArray& d) { LEConvertCharTo('o', 1, d); }, {0x6F}},
    {"StringPadded", [](TByteArray& d) { LEConvertStringTo("b6E", 1, 8, d); }, {0x62, 0x36, 0x45, 0, 0, 0, 0, 0}},
    {"StringCut",
     [](TByteArray& d) { LEConvertStringTo("0123456789", 1, 8, d); },
     {'0', '1', '2', '3', '4', '5', '6', '7'}},
    {"StringEmpty", [](TByteArray& d) { LEConvertStringTo("", 1, 8, d); }, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"StringInnerNul", [](TByteArray& d) { LEConvertStringTo(std::string("a\0b", 3), 1, 4, d); }, {'a', 0, 'b', 0}},
};

TEST(LEConverter, WritersPutExactBytesAndTouchNothingElse)
{
    for (const auto& Case : WriteCases) {
        // A new array for each case, so bytes left by one writer cannot hide what the next one
        // fails to write.
        TByteArray Data(10, 0xAA);
        Case.Write(Data);
        EXPECT_EQ(Data, Framed(Case.Expected)) << Case.Name;
        EXPECT_EQ(Data.size(), 10u) << Case.Name;
    }
}

TEST(LEConverter, ReadersRebuildValuesFromBytes)
{
    // The same two bytes read both ways: 0xFFFE is 65534 unsigned and -2 in two's complement, so a
    // reader that mixes up signedness fails one of the two checks.
    const TByteArray Minus2 = {0xFE, 0xFF};
    EXPECT_EQ(LEConvertInt16From(0, Minus2), -2);
    EXPECT_EQ(LEConvertUInt16From(0, Minus2), 65534);
    const TByteArray AllOnes = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(LEConvertUInt32From(0, AllOnes), 4294967295u);
    EXPECT_EQ(LEConvertInt32From(0, AllOnes), -1);
    const TByteArray Byte80 = {0x80};
    EXPECT_EQ(LEConvertInt8From(0, Byte80), -128);
    EXPECT_EQ(LEConvertUInt8From(0, Byte80), 128);
    // Any non-zero byte has to count as true, so the check uses 2 and not the 1 that the writer
    // produces.
    EXPECT_TRUE(LEConvertBooleanFrom(0, TByteArray{0x02}));
    EXPECT_FALSE(LEConvertBooleanFrom(0, TByteArray{0x00}));
    EXPECT_EQ(LEConvertCharFrom(0, TByteArray{0x61}), 'a');
    const TByteArray Bytes64 = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(LEConvertUInt64From(0, Bytes64), 0x0102030405060708ULL);
    EXPECT_EQ(LEConvertInt64From(0, TByteArray(8, 0xFF)), -1);
    EXPECT_EQ(LEConvertFloatFrom(0, TByteArray{0x00, 0x00, 0x80, 0x3F}), 1.0f);
}

TEST(LEConverter, IntegersRoundTripAtTheirLimits)
{
    // One buffer serves all three widths. The narrower values leave older bytes behind them, which
    // does no harm because each reader takes only its own width from offset 0.
    TByteArray Data(8);
    for (int64_t Value :
         {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}, std::numeric_limits<int64_t>::max()}) {
        LEConvertInt64To(Value, 0, Data);
        EXPECT_EQ(LEConvertInt64From(0, Data), Value);
    }
    for (int32_t Value : {std::numeric_limits<int32_t>::min(), -1, 0, std::numeric_limits<int32_t>::max()}) {
        LEConvertInt32To(Value, 0, Data);
        EXPECT_EQ(LEConvertInt32From(0, Data), Value);
    }
    // The step 257 is 0x0101, so both bytes change each time, and 255 steps lead from -32768
    // exactly to 32767. The counter is an int because an int16_t could never exceed 32767 and the
    // loop would not end.
    for (int Value = -32768; Value <= 32767; Value += 257) {
        LEConvertInt16To(static_cast<int16_t>(Value), 0, Data);
        EXPECT_EQ(LEConvertInt16From(0, Data), Value);
    }
}

// The comparison is made on bytes, since as floats a NaN is unequal to itself and -0 equals 0. A
// conversion that quiets a signalling NaN would turn 0x7F800001 into 0x7FC00001 and be caught
// here.
TEST(LEConverter, FloatBitPatternsPassUnchanged)
{
    // A quiet NaN with payload, a signalling NaN, -0, the smallest subnormal and infinity.
    for (uint32_t Pattern : {0x7FC12345u, 0x7F800001u, 0xFFA00001u, 0x80000000u, 0x00000001u, 0x7F800000u}) {
        TByteArray In(4);
        for (int i = 0; i < 4; ++i) {
            // Shifting puts the low byte first whatever the byte order of the host: 0x7FC12345
            // becomes 45 23 C1 7F.
            In[i] = static_cast<uint8_t>(Pattern >> (8 * i));
        }
        TByteArray Out(4);
        LEConvertFloatTo(LEConvertFloatFrom(0, In), 0, Out);
        EXPECT_EQ(Out, In) << std::hex << Pattern;
    }
}

TEST(LEConverter, StringReaderStopsAtFirstNul)
{
    // The bytes behind the NUL are letters, so a reader that runs on past it would return visible
    // extra text.
    const TByteArray Data = {0x62, 0x36, 0x45, 0x00, 0x41, 0x41, 0x41, 0x41};
    EXPECT_EQ(LEConvertStringFrom(0, 8, Data), "b6E");
    EXPECT_EQ(LEConvertStringFrom(4, 4, Data), "AAAA");
    // A length of zero or below yields an empty string and does not raise.
    EXPECT_EQ(LEConvertStringFrom(0, 0, Data), "");
    EXPECT_EQ(LEConvertStringFrom(0, -3, Data), "");
    // With no NUL in the field, the given length alone ends the text.
    EXPECT_EQ(LEConvertStringFrom(0, 8, TByteArray(8, 'x')), "xxxxxxxx");
}

TEST(LEConverter, FieldsOutsideTheArrayRaiseAndTouchNothing)
{
    TByteArray Data(4, 0x11);
    const TByteArray Before = Data;
    // Four bytes from offset 1 would end at 5 in an array of 4. The next check starts exactly at
    // the end, where not even one byte fits.
    EXPECT_THROW(LEConvertUInt32To(1, 1, Data), EQuandelException);
    EXPECT_THROW(LEConvertUInt8To(1, 4, Data), EQuandelException);
    EXPECT_THROW(LEConvertUInt16To(1, -1, Data), EQuandelException);
    EXPECT_THROW(LEConvertStringTo("abcdef", 0, 5, Data), EQuandelException);
    // The largest offset plus 8 does not fit in 32 signed bits, so a bounds check that adds them
    // in that width could wrap to a negative sum and let the write through.
    EXPECT_THROW(LEConvertUInt64To(1, std::numeric_limits<int32_t>::max(), Data), EQuandelException);
    // A refused write must not have stored the part that would still have fitted.
    EXPECT_EQ(Data, Before);

    EXPECT_THROW(LEConvertUInt32From(1, Data), EQuandelException);
    EXPECT_THROW(LEConvertCharFrom(4, Data), EQuandelException);
    EXPECT_THROW(LEConvertInt8From(-1, Data), EQuandelException);
    // The range counts in full even for text: 2 + 8 is beyond 4, so the reader raises and does not
    // return the two bytes that exist.
    EXPECT_THROW(LEConvertStringFrom(2, 8, Data), EQuandelException);
    EXPECT_THROW(LEConvertUInt8From(0, TByteArray{}), EQuandelException);
    // The last byte is inside.
    EXPECT_EQ(LEConvertUInt8From(3, Data), 0x11);
}

} // namespace
