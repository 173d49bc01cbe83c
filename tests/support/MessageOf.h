#pragma once

// The message of the exception of type E that Call raises, or a text that says what happened
// instead, so that a test compares messages in one expectation.

#include <exception>
#include <string>

template <typename E, typename F>
std::string MessageOf(F&& Call)
{
    try {
        Call();
    } catch (const E& Error) {
        return Error.what();
    } catch (const std::exception& Other) {
        return std::string("<other exception: ") + Other.what() + ">";
    }
    return "<nothing raised>";
}
