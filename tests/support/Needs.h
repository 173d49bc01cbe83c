#pragma once

// What a test does when the machine lacks something it needs (a capability, a namespace): under
// CI=true it fails, naming what is missing, so that a run that tested less never looks green;
// elsewhere it skips with the same words, and scripts/test's summary lists it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

inline bool RunningInCi()
{
    const char* Ci = std::getenv("CI");
    return Ci != nullptr && std::string_view(Ci) == "true";
}

// For a test body or a fixture's SetUp: returns from it when WhyNot (a std::string) is not empty.
#define PLONDER_NEEDS(What, WhyNot)                                                                                    \
    do {                                                                                                               \
        if (const std::string& WhyNot_ = (WhyNot); !WhyNot_.empty()) {                                                 \
            if (RunningInCi()) {                                                                                       \
                GTEST_FAIL() << "needs " << (What) << ", missing under CI=true: " << WhyNot_;                          \
            }                                                                                                          \
            GTEST_SKIP() << "needs " << (What) << ": " << WhyNot_;                                                     \
        }                                                                                                              \
    } while (false)
