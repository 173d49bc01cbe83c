// Catches a regression on any input the receive-path fuzzer has kept: each committed corpus file
// goes through framing, routing and dispatch again in the normal and sanitizer builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/ReceiveHarness.h"

namespace {

TEST(ReceiveCorpus, EveryKeptInputReplaysCleanly)
{
    receive_harness::THarness Harness;
    size_t Replayed = 0;
    for (const auto& Entry : std::filesystem::directory_iterator(PLONDER_RECEIVE_CORPUS)) {
        std::ifstream File(Entry.path(), std::ios::binary);
        const std::vector<uint8_t> Bytes{std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
        SCOPED_TRACE(Entry.path().filename().string());
        Harness.Run(Bytes.data(), Bytes.size());
        ++Replayed;
    }
    EXPECT_GE(Replayed, 10u);
}

} // namespace
