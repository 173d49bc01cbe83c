#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace deviceaccess::detail {

// Storage of one application handler that one thread sets while another calls it. Set and Get
// are whole, atomic operations; Get hands out a reference-counted copy, so a handler that is
// replaced while it runs stays alive until it returns.
template <typename F>
class THandlerProperty {
public:
    void Set(F Handler)
    {
        auto Stored = Handler ? std::make_shared<const F>(std::move(Handler)) : nullptr;
        std::lock_guard Lock(Mutex);
        Value.swap(Stored);
    }

    std::shared_ptr<const F> Get() const
    {
        std::lock_guard Lock(Mutex);
        return Value;
    }

    F GetCopy() const
    {
        const auto Current = Get();
        return Current ? *Current : F{};
    }

    bool IsAssigned() const
    {
        std::lock_guard Lock(Mutex);
        return Value != nullptr;
    }

private:
    mutable std::mutex Mutex;
    std::shared_ptr<const F> Value;
};

} // namespace deviceaccess::detail
