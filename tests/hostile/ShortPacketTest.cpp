// Catches a getter or callback decoder that reads past a short packet, returns made-up values
// from one, or lets one break the connection: every response and callback shorter than its
// layout, at every length, raises EQuandelException naming the missing field, its offset and the
// packet's length, or is dropped, and the connection goes on.
#include <functional>
#include <string>
#include <vector>

#include "tests/hostile/HostileFixture.h"

using deviceaccess::EQuandelException;
using deviceaccess::ETimeoutException;
using deviceaccess::IPCON_CALLBACK_ENUMERATE;
using deviceaccess::KIPPEL_VEXA_CALLBACK_INTERRUPT;
using deviceaccess::KIPPEL_VEXA_CALLBACK_MONOFLOP_DONE;
using deviceaccess::TByteArray;
using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;
using deviceaccess::TVersionNumber;

namespace {

// Offset counts from the start of the packet, not of the payload, so the first field after the
// 8-byte header sits at 8.
struct TField {
    size_t Offset;
    size_t Width;
    const char* Name;
};

struct TGetter {
    const char* Name;
    std::vector<TField> Fields; // in the order the getter reads them; the last one ends the layout
    // Only whether the call returns or raises matters here; the values it reads are thrown away.
    std::function<void(TKippelVexa&)> Call;
};

// The order of Fields decides which error is expected. GetIdentity reads the two versions
// interleaved (25, 28, 26, 29, 27, 30), so a 26-byte response must name FirmwareVersion at offset
// 28, not HardwareVersion at 26. Sorting the rows by offset would break the test.
const TGetter Getters[] = {
    {"GetPort", {{8, 1, "ValueMask"}}, [](TKippelVexa& IO) { IO.GetPort('a'); }},
    {"GetPortConfiguration",
     {{8, 1, "DirectionMask"}, {9, 1, "ValueMask"}},
     [](TKippelVexa& IO) {
         uint8_t D, V;
         IO.GetPortConfiguration('a', D, V);
     }},
    {"GetDebouncePeriod", {{8, 4, "Debounce"}}, [](TKippelVexa& IO) { IO.GetDebouncePeriod(); }},
    {"GetPortInterrupt", {{8, 1, "InterruptMask"}}, [](TKippelVexa& IO) { IO.GetPortInterrupt('a'); }},
    {"GetPortMonoflop",
     {{8, 1, "Value"}, {9, 4, "Time"}, {13, 4, "TimeRemaining"}},
     [](TKippelVexa& IO) {
         uint8_t V;
         uint32_t T, R;
         IO.GetPortMonoflop('a', 1, V, T, R);
     }},
    {"GetIdentity",
     {{8, 8, "UID"},
      {16, 8, "ConnectedUID"},
      {24, 1, "Position"},
      {25, 1, "HardwareVersion"},
      {28, 1, "FirmwareVersion"},
      {26, 1, "HardwareVersion"},
      {29, 1, "FirmwareVersion"},
      {27, 1, "HardwareVersion"},
      {30, 1, "FirmwareVersion"},
      {31, 2, "DeviceIdentifier"}},
     [](TKippelVexa& IO) {
         std::string U, C;
         char P;
         TVersionNumber H, F;
         uint16_t D;
         IO.GetIdentity(U, C, P, H, F, D);
     }},
};

// What a getter says about a response of Length bytes: the first field it reads that lies
// outside the response, by name, with its width, its offset and the response's length.
std::string Expected(const TGetter& Getter, size_t Length)
{
    for (const TField& Field : Getter.Fields) {
        // A field that ends exactly at Length still fits. For GetPortMonoflop at 12 bytes, Value
        // ends at 9 and passes, while Time would end at 13 and is the one named.
        if (Field.Offset + Field.Width > Length) {
            return std::string("raised: Field ") + Field.Name + " of " + std::to_string(Field.Width) + " bytes at offset " +
                   std::to_string(Field.Offset) + " lies outside data of " + std::to_string(Length) + " bytes";
        }
    }
    return "returned";
}

TEST_F(Hostile, EveryShortResponseRaisesAndAWholeOneStillWorks)
{
    auto Client = ConnectToPeer();
    for (const auto& Getter : Getters) {
        const size_t Layout = Getter.Fields.back().Offset + Getter.Fields.back().Width;
        // Starts at a bare header, below which Length - 8 would wrap around, and includes Layout
        // itself, so the last round is a whole response that must return. GetPort gets 8 and 9
        // bytes, GetIdentity 8 to 33.
        for (size_t Length = 8; Length <= Layout; ++Length) {
            SCOPED_TRACE(std::string(Getter.Name) + " answered with " + std::to_string(Length) + " bytes");
            // The getter blocks until its answer comes, so it runs on another thread while this
            // one plays the daemon. The lambda holds references to loop variables, which stay
            // valid because Result.get() waits for it within the same round.
            auto Result = Async([&] {
                try {
                    Getter.Call(*IO);
                    return std::string("returned");
                } catch (const ETimeoutException&) {
                    // Expected never gives this text, so a short response that is silently dropped
                    // fails the comparison instead of passing as an error.
                    return std::string("timed out");
                } catch (const EQuandelException& Error) {
                    return std::string("raised: ") + Error.what();
                }
            });
            Client->Write(ResponseTo(Client->ReadPacket(), TByteArray(Length - 8, 0x01)));
            EXPECT_EQ(Result.get(), Expected(Getter, Length));
        }
    }
    EXPECT_TRUE(IPCon->IsConnected());
}

TEST_F(Hostile, ShortCallbacksAreDroppedInOrderWithWholeOnes)
{
    auto Client = ConnectToPeer();
    IO->OnInterrupt([this](TKippelVexa*, char Port, uint8_t Mask, uint8_t Value) {
        Log.Add(std::string("interrupt ") + Port + std::to_string(Mask) + std::to_string(Value));
    });
    IO->OnMonoflopDone([this](TKippelVexa*, char Port, uint8_t Mask, uint8_t Value) {
        Log.Add(std::string("monoflop ") + Port + std::to_string(Mask) + std::to_string(Value));
    });
    for (const uint8_t Callback : {KIPPEL_VEXA_CALLBACK_INTERRUPT, KIPPEL_VEXA_CALLBACK_MONOFLOP_DONE}) {
        // Only proper prefixes of this are sent, with 0, 1 and 2 payload bytes. Its port 'a'
        // differs from the 'b' of the complete callback, so a handler run for a short packet would
        // show in the log.
        const TByteArray Whole = {'a', 1, 2};
        for (size_t Length = 0; Length < Whole.size(); ++Length) {
            Client->Write(
                CallbackPacket(Callback, TByteArray(Whole.begin(), Whole.begin() + static_cast<long>(Length))));
        }
        Client->Write(CallbackPacket(Callback, {'b', 3, 4}));
    }
    // This is the last packet written, so once it is logged the ones before it have had their turn
    // and the whole log can be compared.
    EXPECT_TRUE(Log.WaitFor("monoflop b34"));
    EXPECT_EQ(Log.All(), (std::vector<std::string>{"connected 0", "interrupt b34", "monoflop b34"}));
    EXPECT_TRUE(IPCon->IsConnected());
}

TEST_F(Hostile, EnumerateCallbacksShorterThan34BytesAreDropped)
{
    auto Client = ConnectToPeer();
    IPCon->OnEnumerate([this](TIPConnection*, const std::string& UID, const std::string&, char Position,
                              const TVersionNumber&, const TVersionNumber&, uint16_t Identifier, uint8_t Type) {
        Log.Add("enumerate " + UID + " " + Position + " " + std::to_string(Identifier) + " " + std::to_string(Type));
    });
    // The length byte at 4 says 34. The UID text starts at 8, the position is at 24, the
    // identifier at 31 is 28 with its low byte first, and the type is the last byte, at 33.
    TByteArray Whole = {1,   2,  3,   4,   34,  IPCON_CALLBACK_ENUMERATE,
                        0,   0,  'b', '6', 'E', 0,
                        0,   0,  0,   0,   '1', 0,
                        0,   0,  0,   0,   0,   0,
                        'c', 1,  0,   0,   2,   0,
                        1,   28, 0,   1};
    for (uint8_t Length = 8; Length < 34; ++Length) {
        TByteArray Short(Whole.begin(), Whole.begin() + Length);
        // The length byte must match the cut. Left at 34, it would make the reader fill the packet
        // up with the start of the next one and lose the framing.
        Short[4] = Length;
        Client->Write(Short);
    }
    Client->Write(Whole);
    EXPECT_TRUE(Log.WaitFor("enumerate b6E c 28 1"));
    // The two entries are the one for connecting and the one for the whole packet.
    EXPECT_EQ(Log.All().size(), 2u);
    EXPECT_TRUE(IPCon->IsConnected());
}

} // namespace
