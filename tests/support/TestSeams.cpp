/*
 * Keeps one process-wide handler under a mutex and runs a copy at each seam.
 */
#include "tests/support/TestSeams.h"

#include <mutex>

#include <deviceaccess/connection/TestSeam.h>

namespace {

std::mutex HandlerMutex;
std::function<void(const char*)> CurrentHandler;

} // namespace

void SetTestSeamHandler(std::function<void(const char* Point)> Handler)
{
    std::lock_guard Lock(HandlerMutex);
    CurrentHandler = std::move(Handler);
}

void deviceaccess::detail::TestSeam(const char* Point)
{
    std::function<void(const char*)> Handler;
    {
        std::lock_guard Lock(HandlerMutex);
        Handler = CurrentHandler;
    }
    // Runs unlocked, so a handler that blocks does not hold up other threads' seams.
    if (Handler) {
        Handler(Point);
    }
}
