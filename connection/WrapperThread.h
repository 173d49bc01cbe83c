#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>

namespace deviceaccess::detail {

class TWrapperThread;

// The body a thread runs: the thread object itself and an opaque value.
using TThreadProcedure = std::function<void(TWrapperThread* Thread, void* Opaque)>;

// A joinable thread with a 4 MiB stack that starts at once. Its owner joins and then releases it;
// the destructor joins a thread that nobody joined. A thread may Detach itself when nobody will
// join it, and may then delete its own object: the body is moved out before it runs.
class TWrapperThread {
public:
    static constexpr size_t StackSize = 4 * 1024 * 1024;

    // Raises Exception when the operating system cannot start the thread.
    TWrapperThread(TThreadProcedure Proc, void* Opaque);
    TWrapperThread(const TWrapperThread&) = delete;
    TWrapperThread& operator=(const TWrapperThread&) = delete;
    virtual ~TWrapperThread();

    void Join();
    void Detach();
    bool IsCurrent() const;

protected:
    virtual void Execute();

private:
    static void* Start(void* Self);

    TThreadProcedure Proc;
    void* Opaque;
    pthread_t Handle{};
    bool Joinable = false;
    // Written by the thread itself first thing, so IsCurrent never races with the creator.
    std::atomic<pthread_t> Id{};
    std::atomic<bool> IdSet{false};
};

} // namespace deviceaccess::detail
