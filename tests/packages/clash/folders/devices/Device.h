#pragma once

// The project's own device header, under the name of one of the library's.

struct TProjectDevice {
    const char* Name() const { return "the project's own devices/Device.h"; }
};
