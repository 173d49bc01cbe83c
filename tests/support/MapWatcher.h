#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Sees every top-level window that any client maps on a display, from its own creation on, and
// notes the X server's time as it sees each one. Menus and other override-redirect windows are
// left out. A thread of its own reads the events, so the time is taken as they arrive, whatever
// the test is doing meanwhile.
class TMapWatcher {
public:
    struct TMapping {
        unsigned long Window;
        unsigned long ServerTime; // ms, the server's clock: no earlier than the mapping
    };

    explicit TMapWatcher(const std::string& Display);
    ~TMapWatcher();
    TMapWatcher(const TMapWatcher&) = delete;
    TMapWatcher& operator=(const TMapWatcher&) = delete;

    std::vector<TMapping> Mappings();
    // The mapping of Window, once it has come (nothing after Timeout).
    std::optional<TMapping> WaitForMapping(unsigned long Window, std::chrono::milliseconds Timeout);

private:
    void Watch();

    struct _XDisplay* Connection = nullptr;
    unsigned long Stamp = 0; // a window of our own whose property changes tell the server's time
    int StopPipe[2] = {-1, -1};
    std::mutex Mutex;
    std::vector<TMapping> Seen;
    std::thread Reader;
};

// The X server's time now, in ms.
unsigned long ServerTime(const std::string& Display);
