// The program's own names beside the library's, in one file: the library's headers after the
// program's own macro and names.
#include "OwnNames.h"

#include <deviceaccess/connection/IPConnection.h>
#include <deviceaccess/devices/KippelVexa.h>

#include "Board.h"

using deviceaccess::TIPConnection;
using deviceaccess::TKippelVexa;

void ReadUnconnected()
{
    TIPConnection IPCon;
    TKippelVexa IO("b6E", IPCon);
    std::printf("board uid %u\n", IO.GetUID());
    IO.GetPort('a');
}

void MisspelledUID()
{
    TIPConnection IPCon;
    try {
        TKippelVexa IO("b6E ", IPCon);
    } catch (const deviceaccess::Exception& Error) {
        std::printf("library Exception: %.11s\n", Error.what());
    }
}

void OwnNamesBesideTheLibrary()
{
    const TByteArray Own = "own bytes";
    const deviceaccess::TByteArray Library(deviceaccess::IPCON_HEADER_LENGTH, 0);
    std::printf("%s, %zu library bytes, INVALID_SOCKET %d\n", Own.c_str(), Library.size(), INVALID_SOCKET);
    throw Exception(3);
}
