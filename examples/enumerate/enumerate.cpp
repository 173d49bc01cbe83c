// Connects to a device daemon, enumerates its boards and prints each one's identity.
// Usage: enumerate [--host HOST] [--port PORT]
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <deviceaccess/connection/IPConnection.h>

using deviceaccess::IPCON_ENUMERATION_TYPE_DISCONNECTED;
using deviceaccess::TIPConnection;
using deviceaccess::TVersionNumber;

namespace {

// std::to_string prints the elements as decimal numbers, not as characters, so {2, 0, 7} becomes
// "2.0.7".
std::string Version(const TVersionNumber& V)
{
    return std::to_string(V[0]) + "." + std::to_string(V[1]) + "." + std::to_string(V[2]);
}

} // namespace

// Exits with 0 after listing boards or printing the help, with 1 when no board was reported or an
// exception was caught, and with 2 on bad arguments.
int main(int argc, char** argv)
{
    const char* Usage = "usage: %s [--host HOST] [--port PORT]\n"
                        "Lists the boards a device daemon reports (default localhost 4223).\n";
    std::string Host = "localhost";
    uint16_t Port = 4223;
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
            if (Option == "--host") {
                Host = argv[I + 1];
            } else if (Option == "--port") {
                // std::stoul throws invalid_argument or out_of_range; both derive from
                // logic_error, so one catch prints the usage for these and for the throws here.
                // The range is tested before the cast, which would turn 65536 into 0.
                const unsigned long Value = std::stoul(argv[I + 1]);
                if (Value == 0 || Value > 65535) {
                    throw std::out_of_range(Option);
                }
                Port = static_cast<uint16_t>(Value);
            } else {
                throw std::invalid_argument(Option);
            }
        } catch (const std::logic_error&) {
            std::fprintf(stderr, Usage, argv[0]);
            return 2;
        }
    }

    try {
        // The callback captures these three by reference. Declared before IPCon, they are
        // destroyed after it.
        std::mutex Mutex;
        std::condition_variable Arrived;
        std::vector<std::string> Boards;

        TIPConnection IPCon;
        // Runs on the connection's callback thread, one board at a time.
        IPCon.OnEnumerate([&](TIPConnection*, const std::string& UID, const std::string& ConnectedUID, char Position,
                              const TVersionNumber& Hardware, const TVersionNumber& Firmware, uint16_t DeviceIdentifier,
                              uint8_t EnumerationType) {
            if (EnumerationType == IPCON_ENUMERATION_TYPE_DISCONNECTED) {
                return;
            }
            std::lock_guard Lock(Mutex);
            Boards.push_back("uid=" + UID + " connected-uid=" + ConnectedUID + " position=" + std::string(1, Position) +
                             " hardware=" + Version(Hardware) + " firmware=" + Version(Firmware) +
                             " device-identifier=" + std::to_string(DeviceIdentifier));
            Arrived.notify_all();
        });
        IPCon.Connect(Host, Port);
        IPCon.Enumerate();

        // The daemon answers with one callback per board and no end marker: stop once it has
        // been quiet for half a second.
        std::unique_lock Lock(Mutex);
        // Seen starts at a value no real size has, so the loop runs even with no boards yet. If
        // boards arrive after 100 and 150 ms, Seen goes 0, 1, 2, and the third wait times out with
        // the size still 2, ending the loop at about 650 ms. The wait releases Mutex, which lets
        // the callback add boards.
        for (size_t Seen = static_cast<size_t>(-1); Seen != Boards.size();) {
            Seen = Boards.size();
            Arrived.wait_for(Lock, std::chrono::milliseconds(500), [&] { return Boards.size() != Seen; });
        }
        for (const auto& Board : Boards) {
            std::printf("%s\n", Board.c_str());
        }
        // A callback may be waiting for Mutex, so it is released first: a disconnect that waited
        // for that callback would otherwise never finish.
        Lock.unlock();
        IPCon.EnsureDisconnected();
        if (Boards.empty()) {
            std::fprintf(stderr, "no boards at %s:%u\n", Host.c_str(), Port);
            return 1;
        }
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "enumerate: %s\n", Error.what());
        return 1;
    }
    return 0;
}
