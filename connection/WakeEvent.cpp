#include "WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Exceptions.h"

namespace deviceaccess::detail {

TWakeEvent::TWakeEvent() : Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (Fd < 0) {
        char Buffer[256];
        throw Exception(std::string("Could not create event: ") + strerror_r(errno, Buffer, sizeof(Buffer)));
    }
}

TWakeEvent::~TWakeEvent()
{
    ::close(Fd);
}

void TWakeEvent::Raise()
{
    // Fails only when the counter would overflow, and then the event is raised already.
    [[maybe_unused]] const int Written = ::eventfd_write(Fd, 1);
}

void TWakeEvent::Clear()
{
    eventfd_t Value = 0;
    [[maybe_unused]] const int Read = ::eventfd_read(Fd, &Value);
}

} // namespace deviceaccess::detail
