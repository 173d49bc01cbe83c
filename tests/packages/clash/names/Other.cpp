// A namespace of the program's, brought in whole, with an Exception of its own: with the library's
// headers, the plain name is still the program's.
#include <cstdio>

namespace other {
class Exception {
public:
    const char* Where() const { return "other::Exception"; }
};
} // namespace other

using namespace other;

#include <deviceaccess/connection/Exceptions.h>
#include <deviceaccess/devices/KippelVexa.h>

#include "Board.h"

void OtherNamespacesException()
{
    try {
        throw Exception();
    } catch (const Exception& Caught) {
        std::printf("caught %s\n", Caught.Where());
    }
}
