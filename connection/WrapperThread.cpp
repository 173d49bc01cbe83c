/*
 * Starts a pthread from the constructor and hands the stored body over to it through Start and
 * Execute, while Joinable records whether the handle still has to be joined or detached.
 */
#include "WrapperThread.h"

#include <cstring>
#include <string>

#include "Exceptions.h"

namespace deviceaccess::detail {

TWrapperThread::TWrapperThread(TThreadProcedure Proc_, void* Opaque_) : Proc(std::move(Proc_)), Opaque(Opaque_)
{
    pthread_attr_t Attributes;
    pthread_attr_init(&Attributes);
    pthread_attr_setstacksize(&Attributes, StackSize);
    const int Error = pthread_create(&Handle, &Attributes, &TWrapperThread::Start, this);
    pthread_attr_destroy(&Attributes);
    if (Error != 0) {
        throw Exception(std::string("Could not create thread: ") + std::strerror(Error));
    }
    Joinable = true;
}

TWrapperThread::~TWrapperThread()
{
    Join();
}

void TWrapperThread::Join()
{
    // A thread that joined itself would wait for its own end, so a call from the body does nothing
    // and leaves Joinable set.
    if (Joinable && !IsCurrent()) {
        pthread_join(Handle, nullptr);
        Joinable = false;
    }
}

void TWrapperThread::Detach()
{
    if (Joinable) {
        pthread_detach(Handle);
        Joinable = false;
    }
}

bool TWrapperThread::IsCurrent() const
{
    return IdSet.load() && pthread_equal(Id.load(), pthread_self()) != 0;
}

void TWrapperThread::Execute()
{
    // Moved out first: the body may delete this object (a detached thread releasing itself).
    TThreadProcedure Body = std::move(Proc);
    void* Value = Opaque;
    Body(this, Value);
}

void* TWrapperThread::Start(void* Self)
{
    auto* Thread = static_cast<TWrapperThread*>(Self);
    Thread->Id.store(pthread_self());
    // Set after Id, so a reader that sees true also finds the stored Id.
    Thread->IdSet.store(true);
    Thread->Execute();
    return nullptr;
}

} // namespace deviceaccess::detail
