// Any byte stream from the daemon, cut into any reads, through framing, routing and callback
// dispatch while a getter waits: nothing may crash, leak, hang or raise a foreign exception.
#include "fuzz/ReceiveHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    static receive_harness::THarness Harness;
    Harness.Run(Data, Size);
    return 0;
}
