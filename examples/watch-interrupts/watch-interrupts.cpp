// Reads port 'a' of a Vexa board, enables its interrupts and prints each one as it comes, until
// COUNT interrupts have arrived or SECONDS have passed.
// Usage: watch-interrupts [--host HOST] [--port PORT] [--uid UID] [--count COUNT] [--seconds SECONDS]
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/devices/KippelVexa.h>

using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;

// Running out of time is a normal end: it prints a note and still exits with 0. An exception from
// the connection or the board gives 1, bad arguments give 2.
int main(int argc, char** argv)
{
    std::string Host = "localhost";
    uint16_t Port = 4223;
    std::string UID = "b6E";
    unsigned long Count = 10;
    unsigned long Seconds = 60;
    const char* Usage = "usage: %s [--host HOST] [--port PORT] [--uid UID] [--count COUNT] [--seconds SECONDS]\n"
                        "Prints the interrupts of port 'a' of a Vexa board (default localhost 4223, b6E)\n"
                        "until COUNT (10) have come or SECONDS (60) have passed.\n";
    for (int I = 1; I < argc; I += 2) {
        const std::string Option = argv[I];
        if (Option == "-h" || Option == "--help") {
            std::printf(Usage, argv[0]);
            return 0;
        }
        try {
            if (I + 1 >= argc) {
                throw std::invalid_argument(Option);
            }
            const std::string Value = argv[I + 1];
            if (Option == "--host") {
                Host = Value;
            } else if (Option == "--port") {
                const unsigned long Number = std::stoul(Value);
                if (Number == 0 || Number > 65535) {
                    throw std::out_of_range(Option);
                }
                Port = static_cast<uint16_t>(Number);
            } else if (Option == "--uid") {
                UID = Value;
            } else if (Option == "--count") {
                // Unlike the port, a count of 0 is accepted: Seen >= Count then holds at once and
                // the wait below returns without waiting.
                Count = std::stoul(Value);
            } else if (Option == "--seconds") {
                Seconds = std::stoul(Value);
            } else {
                throw std::invalid_argument(Option);
            }
        } catch (const std::logic_error&) {
            std::fprintf(stderr, Usage, argv[0]);
            return 2;
        }
    }

    try {
        // The interrupt handler captures these by reference, and IO is built on IPCon. Locals are
        // destroyed in reverse order, so IO goes first, then IPCon, and the captured state last.
        std::mutex Mutex;
        std::condition_variable Arrived;
        unsigned long Seen = 0;

        TIPConnection IPCon;
        TKippelVexa IO(UID, IPCon);
        // Runs on the connection's callback thread.
        IO.OnInterrupt([&](TKippelVexa*, char InterruptPort, uint8_t InterruptMask, uint8_t ValueMask) {
            std::lock_guard Lock(Mutex);
            std::printf("interrupt port=%c mask=0x%02x value=0x%02x\n", InterruptPort, InterruptMask, ValueMask);
            // Output to a pipe or file is buffered, so without the flush an interrupt would not
            // show there as it comes.
            std::fflush(stdout);
            ++Seen;
            Arrived.notify_all();
        });

        // The handler is set before connecting and before interrupts are enabled, so the first
        // interrupt already finds it.
        IPCon.Connect(Host, Port);
        std::printf("port a value=0x%02x\n", IO.GetPort('a'));
        IO.SetPortInterrupt('a', 0xFF);
        std::printf("watching port a for %lu interrupts or %lu s\n", Count, Seconds);
        std::fflush(stdout);

        // The lock is taken after the calls to the board, so interrupts that come during them can
        // be counted. None is missed by the wait, because wait_for tests Seen before it sleeps.
        std::unique_lock Lock(Mutex);
        // Returns the condition's last result: true once Seen reaches Count, false if the time ran
        // out first.
        const bool Done = Arrived.wait_for(Lock, std::chrono::seconds(Seconds), [&] { return Seen >= Count; });
        // Released before the board is called again, so that a handler waiting for Mutex can
        // finish. Interrupts that arrive before the mask is cleared are still printed, so more
        // than Count lines may appear.
        Lock.unlock();

        IO.SetPortInterrupt('a', 0x00);
        IPCon.EnsureDisconnected();
        if (!Done) {
            std::printf("timed out after %lu s with %lu interrupts\n", Seconds, Seen);
        }
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "watch-interrupts: %s\n", Error.what());
        return 1;
    }
    return 0;
}
