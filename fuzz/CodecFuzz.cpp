// Any field type at any offset and length over any bytes, and any text as a UID: a read inside
// the array must come back unchanged through the matching write, a field outside it must raise
// EQuandelException and touch nothing, and Base58 must invert itself on every value.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <deviceaccess/connection/Base58.h>
#include <deviceaccess/connection/Exceptions.h>
#include <deviceaccess/connection/LEConverter.h>

using deviceaccess::EQuandelException;
using deviceaccess::TByteArray;
using deviceaccess::detail::Base58Decode;
using deviceaccess::detail::Base58Encode;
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

// Aborting is what makes libFuzzer report the input and keep it. Being noreturn, it also lets
// callers go on as if the checked condition held.
[[noreturn]] void Fail(const char* What, int Kind, int32_t Offset, int32_t Len, size_t Size)
{
    std::fprintf(stderr, "%s: kind %d, offset %d, length %d, %zu bytes\n", What, Kind, Offset, Len, Size);
    std::abort();
}

// Reads a field, writes it back into a copy, and returns whether the read raised.
template <typename Read, typename Write>
bool RoundTrip(const TByteArray& Data, Read&& ReadField, Write&& WriteField, bool& Same)
{
    // An EQuandelException from the write is caught here too and reported as raised, so a writer
    // that rejects a field its reader accepted shows up in the caller's bounds check. Same is left
    // untouched when something raises. Other exceptions escape and end the run.
    try {
        const auto Value = ReadField(Data);
        TByteArray Copy = Data;
        WriteField(Value, Copy);
        Same = Copy == Data;
        return false;
    } catch (const EQuandelException&) {
        return true;
    }
}

// Width is 64 bits wide, so the sum can't overflow: offset 2147483647 plus 8 stays a large
// positive number. In 10 bytes a 4-byte field fits at offset 6 (6 + 4 = 10) but not at 7.
bool Inside(int32_t Offset, int64_t Width, size_t Size)
{
    return Offset >= 0 && Offset + Width <= static_cast<int64_t>(Size);
}

} // namespace

// Input: kind, offset (4 bytes), string length (1 byte), then the array.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    // Six bytes are the header alone. An input of exactly that size is kept and tests reads from
    // an empty array.
    if (Size < 6) {
        return 0;
    }
    // Kinds 0 to 10 are the fixed-width types, in the order of Widths; 11 is the string.
    const int Kind = Data[0] % 12;
    int32_t Offset;
    // Data + 1 need not be aligned for an int32_t, so the bytes are copied. Any value can result,
    // including negative offsets.
    std::memcpy(&Offset, Data + 1, 4);
    // Going through int8_t gives lengths from -128 to 127: byte 0xFF becomes -1, so zero and
    // negative lengths are tried as well.
    const auto Len = static_cast<int32_t>(static_cast<int8_t>(Data[5]));
    const TByteArray Bytes(Data + 6, Data + Size);

    static constexpr int Widths[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 1, 1};
    bool Same = false;
    bool Raised = false;
    const int32_t O = Offset;
    switch (Kind) {
    case 0:
        Raised = RoundTrip(
            Bytes, [O](auto& D) { return LEConvertInt8From(O, D); }, [O](auto V, auto& D) { LEConvertInt8To(V, O, D); },
            Same);
        break;
    case 1:
        Raised = RoundTrip(
            Bytes, [O](auto& D) { return LEConvertUInt8From(O, D); },
            [O](auto V, auto& D) { LEConvertUInt8To(V, O, D); }, Same);
        break;
    case 2:
        Raised = RoundTrip(
            Bytes, [O](auto& D) { return LEConvertInt16From(O, D); },
            [O](auto V, auto& D) { LEConvertInt16To(V, O, D); }, Same);
        break;
    case 3:
        Raised = RoundTrip(
            Bytes, [O](auto& D) { return LEConvertUInt16From(O, D); },
            [O](auto V, auto& D) { LEConvertUInt16To(V, O, D); }, Same);
        break;
    case 4:
        Raised = RoundTrip(
            Bytes, [O](auto& D) { return LEConvertInt32From(O, D); },
            [O](auto V, auto& D) { LEConvertInt32To(V, O, D); }, Same);
        break;
    case 5:
        Raised = RoundTrip(
            Bytes, [O](auto& D) { return LEConvertUInt32From(O, D); },
            [O](auto V, auto& D) { LEConvertUInt32To(V, O, D); }, Same);
        break;
    case 6:
        Raised = RoundTrip(
            Bytes, [O](auto& D) { return LEConvertInt64From(O, D); },
            [O](auto V, auto& D) { LEConvertInt64To(V, O, D); }, Same);
        break;
    case 7:
        Raised = RoundTrip(
            Bytes, [O](auto& D) { return LEConvertUInt64From(O, D); },
            [O](auto V, auto& D) { LEConvertUInt64To(V, O, D); }, Same);
        break;
    case 8:
        // RoundTrip compares bytes, not floats, so a NaN, which never equals itself, can still
        // pass if its bits come back unchanged.
        Raised = RoundTrip(
            Bytes, [O](auto& D) { return LEConvertFloatFrom(O, D); },
            [O](auto V, auto& D) { LEConvertFloatTo(V, O, D); }, Same);
        break;
    case 9:
        Raised = RoundTrip(
            Bytes, [O](auto& D) { return LEConvertCharFrom(O, D); }, [O](auto V, auto& D) { LEConvertCharTo(V, O, D); },
            Same);
        break;
    case 10:
        // Any non-zero byte reads as true; the writer puts back exactly 1 or 0.
        try {
            // RoundTrip doesn't fit here: a byte of 7 reads as true and is written back as 1,
            // which differs from the input. Expected is indexed after the read has accepted the
            // offset.
            const bool Value = LEConvertBooleanFrom(O, Bytes);
            TByteArray Copy = Bytes;
            LEConvertBooleanTo(Value, O, Copy);
            TByteArray Expected = Bytes;
            Expected[static_cast<size_t>(O)] = Value ? 1 : 0;
            Same = Copy == Expected;
        } catch (const EQuandelException&) {
            Raised = true;
        }
        break;
    default: {
        // Text stops at its first NUL, and the writer pads the field with zeros from there.
        Raised = RoundTrip(
            Bytes, [O, Len](auto& D) { return LEConvertStringFrom(O, Len, D); },
            [O, Len](const std::string& V, auto& D) {
                LEConvertStringTo(V, O, Len, D);
                if (LEConvertStringFrom(O, Len, D) != V) {
                    std::abort();
                }
                for (size_t i = V.size(); Len > 0 && i < static_cast<size_t>(Len); ++i) {
                    D[static_cast<size_t>(O) + i] = 0;
                }
            },
            Same);
        // The Same set by RoundTrip is replaced here, since text with bytes after its NUL can't
        // match the input. With Len 5 and the bytes 'a', 'b', 0, 'c', 'd', the text is "ab" and
        // the field must become 'a', 'b', 0, 0, 0, with the bytes around it unchanged.
        if (!Raised && Len > 0) {
            TByteArray Expected = Bytes;
            const std::string Text = LEConvertStringFrom(O, Len, Bytes);
            for (int32_t i = static_cast<int32_t>(Text.size()); i < Len; ++i) {
                Expected[static_cast<size_t>(O + i)] = 0;
            }
            TByteArray Written = Bytes;
            LEConvertStringTo(Text, O, Len, Written);
            Same = Written == Expected;
        } else {
            Same = true;
        }
        // A zero or negative length must not raise, whatever the offset.
        const bool ShouldRaise = Len > 0 && !Inside(O, Len, Bytes.size());
        if (Raised != ShouldRaise) {
            Fail("string bounds", Kind, O, Len, Bytes.size());
        }
        break;
    }
    }
    if (Kind < 11) {
        // Raised and Inside must be opposites, so equality catches both errors: a field inside
        // that raised and a field outside that did not.
        if (Raised == Inside(O, Widths[Kind], Bytes.size())) {
            Fail("bounds", Kind, O, Len, Bytes.size());
        }
        if (Raised) {
            TByteArray Copy = Bytes;
            try {
                // The writer is chosen by width alone, so the unsigned one stands in for signed,
                // float, char and boolean fields. A stray write shows in any byte that is not
                // already 0xA5.
                switch (Widths[Kind]) {
                case 1:
                    LEConvertUInt8To(0xA5, O, Copy);
                    break;
                case 2:
                    LEConvertUInt16To(0xA5A5, O, Copy);
                    break;
                case 4:
                    LEConvertUInt32To(0xA5A5A5A5, O, Copy);
                    break;
                default:
                    LEConvertUInt64To(0xA5A5A5A5A5A5A5A5, O, Copy);
                    break;
                }
                // Fail aborts instead of throwing, so the catch below can't swallow it.
                Fail("write outside raised nothing", Kind, O, Len, Bytes.size());
            } catch (const EQuandelException&) {
            }
            if (Copy != Bytes) {
                Fail("write outside touched the array", Kind, O, Len, Bytes.size());
            }
        }
    }
    // After a raise Same is still false and means nothing; the bounds checks above have already
    // judged that case.
    if (!Raised && !Same) {
        Fail("round trip", Kind, O, Len, Bytes.size());
    }

    const std::string Text(reinterpret_cast<const char*>(Data + 6), Size - 6);
    const uint64_t Decoded = Base58Decode(Text);
    const std::string Encoded = Base58Encode(Decoded);
    // Text itself is not compared, since different texts can decode to the same number; the number
    // must survive. Eleven digits are enough for 64 bits, as 58^10 is about 4.3e17, 2^64 about
    // 1.8e19 and 58^11 about 2.5e19.
    if (Encoded.empty() || Encoded.size() > 11 || Base58Decode(Encoded) != Decoded) {
        Fail("base58", Kind, O, Len, Bytes.size());
    }
    uint64_t Value = 0;
    // From 14 bytes up, the value is the first 8 after the header. Shorter inputs use their start,
    // header included; with 6 or 7 bytes the rest of Value stays zero. This tests numbers taken
    // straight from the input, not just those Base58Decode yields.
    std::memcpy(&Value, Data + (Size >= 14 ? 6 : 0), std::min<size_t>(8, Size));
    if (Base58Decode(Base58Encode(Value)) != Value) {
        Fail("base58 value", Kind, O, Len, Bytes.size());
    }
    return 0;
}
