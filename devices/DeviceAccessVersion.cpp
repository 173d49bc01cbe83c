/*
 * Gives the library version as text and as one number, both fixed by the header's macros when this
 * is compiled.
 */
#include <deviceaccess/DeviceAccessVersion.h>

namespace deviceaccess {

static_assert(DEVICEACCESS_VERSION_MINOR < 1000 && DEVICEACCESS_VERSION_PATCH < 1000,
              "DEVICEACCESS_VERSION_NUMBER holds three decimal digits each for minor and patch");

const char* DeviceAccessVersion()
{
    return DEVICEACCESS_VERSION;
}

int DeviceAccessVersionNumber()
{
    return DEVICEACCESS_VERSION_NUMBER;
}

} // namespace deviceaccess
