// Catches a regression on any input the receive-path fuzzer has kept: each committed corpus file
// goes through framing, routing and dispatch again in the normal and sanitizer builds, and what
// it did (the getter's end, the handler calls, whether the stream could still be framed) must be
// what its entry in the table says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "fuzz/ReceiveHarness.h"

namespace receive_harness {

// Found by GoogleTest beside the type.
void PrintTo(const TOutcome& Outcome, std::ostream* Out)
{
    *Out << "{getter \"" << Outcome.Getter << "\", " << Outcome.Callbacks << " callbacks, stream "
         << (Outcome.StreamEnded ? "ended" : "open") << "}";
}

} // namespace receive_harness

namespace {

using receive_harness::TOutcome;

// What an input must do. Raw bytes that spell out a response name sequence number 1, which the
// harness makes the request's.
struct TExpected {
    std::string Getter;
    int Callbacks;
    bool StreamEnded;
};

// Each corpus file by name, as the input's first byte and chunks make it (ReceiveHarness.h).
const std::string WOKEN_EMPTY = "Field ValueMask of 1 bytes at offset 8 lies outside data of 8 bytes";
const std::map<std::string, TExpected> EXPECTED = {
    {"enumerate-callback", {"", 1, false}},
    {"enumerate-short", {"", 0, false}},          // a short callback is dropped
    {"get-identity-response", {"returned b6E 28", 0, false}},
    {"get-monoflop-short", {"Field Time of 4 bytes at offset 9 lies outside data of 11 bytes", 0, false}},
    {"get-port-response", {"returned 5", 0, false}},
    {"interrupt-callback", {"", 1, false}},
    {"length-below-eight", {WOKEN_EMPTY, 0, true}}, // no answer through the broken stream
    {"longest-packet", {"", 1, false}},
    {"monoflop-callback-short", {"", 0, false}},
    {"response-byte-by-byte", {"returned 15 3", 0, false}},
    {"set-debounce-error", {"Got invalid parameter for function ID 5", 0, false}},
    {"wrong-sequence-then-right", {"returned 5", 0, false}}, // not the 7 of the wrong sequence number
};

TEST(ReceiveCorpus, EveryKeptInputHasItsOutcome)
{
    size_t Replayed = 0;
    for (const auto& Entry : std::filesystem::directory_iterator(PLONDER_RECEIVE_CORPUS)) {
        const std::string Name = Entry.path().filename().string();
        std::ifstream File(Entry.path(), std::ios::binary);
        const std::vector<uint8_t> Bytes{std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
        SCOPED_TRACE(Name);
        // A connection of its own for each input, so that the request's sequence number, which
        // raw-byte inputs spell out, does not depend on the inputs replayed before.
        receive_harness::THarness Harness;
        const TOutcome Outcome = Harness.Run(Bytes.data(), Bytes.size());
        const auto Expected = EXPECTED.find(Name);
        if (Expected == EXPECTED.end()) {
            ADD_FAILURE() << "no expected outcome for this input; it did " << ::testing::PrintToString(Outcome);
        } else {
            const TExpected& Want = Expected->second;
            EXPECT_EQ(Outcome.Getter, Want.Getter);
            EXPECT_EQ(Outcome.Callbacks, Want.Callbacks);
            EXPECT_EQ(Outcome.StreamEnded, Want.StreamEnded);
        }
        ++Replayed;
    }
    EXPECT_EQ(Replayed, EXPECTED.size());
}

} // namespace
