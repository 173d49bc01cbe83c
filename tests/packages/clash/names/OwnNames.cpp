// The program's own code, without the library's headers.
#include "OwnNames.h"

#include <exception>
#include <memory>

std::string Base58Encode(uint64_t Value)
{
    // 58 gives "own 58", which no Base58 encoder returns.
    return "own " + std::to_string(Value);
}

void RunGuarded(const char* Name, void (*Action)())
{
    // Exception has no std::exception base, so each needs its own handler; anything else escapes
    // to the caller.
    try {
        Action();
        std::printf("%s: nothing raised\n", Name);
    } catch (const Exception& Own) {
        std::printf("%s: own Exception %d\n", Name, Own.Code);
    } catch (const std::exception& Other) {
        std::printf("%s: other exception: %s\n", Name, Other.what());
    }
}

void DestroyOwnDevice()
{
    // Destroyed at the closing brace, where the destructor prints 7.
    std::unique_ptr<TDevice> Device = std::make_unique<TDevice>(7);
}
