/*
 * Exercises the program's own names, then the checks from Board.h, printing each outcome.
 */
#include "Board.h"
#include "OwnNames.h"

int main()
{
    std::printf("%s\n", Base58Encode(58).c_str());
    DestroyOwnDevice();
    RunGuarded("unconnected read", ReadUnconnected);
    RunGuarded("misspelled uid", MisspelledUID);
    RunGuarded("own names", OwnNamesBesideTheLibrary);
    OtherNamespacesException();
}
