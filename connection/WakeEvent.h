#pragma once

namespace deviceaccess::detail {

// An event that any thread can raise without a lock and that a thread waiting in poll() sees at
// once: its descriptor turns readable. Raises add up until Clear.
class TWakeEvent {
public:
    // Raises Exception when no descriptor can be had.
    TWakeEvent();
    ~TWakeEvent();
    TWakeEvent(const TWakeEvent&) = delete;
    TWakeEvent& operator=(const TWakeEvent&) = delete;

    void Raise();
    void Clear();
    int Descriptor() const { return Fd; }

private:
    int Fd;
};

} // namespace deviceaccess::detail
