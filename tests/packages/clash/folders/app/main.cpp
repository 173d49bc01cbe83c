// A project with its own devices/Device.h, included from its root folder: its include and the
// library's own includes each find their own file, whichever include folder comes first.
#include <cstdio>

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/devices/KippelVexa.h>

#include "devices/Device.h"

int main()
{
    deviceaccess::TIPConnection IPCon;
    deviceaccess::TKippelVexa IO("b6E", IPCon);
    std::printf("%s; board uid %u\n", TProjectDevice().Name(), IO.GetUID());
}
