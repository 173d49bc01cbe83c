#pragma once

// The program's own names, the same as names of the device-access library: a program may have
// them whatever libraries it links.

#include <cstdint>
#include <cstdio>
#include <string>

#define INVALID_SOCKET (-1)

using TByteArray = std::string;

class Exception {
public:
    explicit Exception(int Code_) : Code(Code_) {}
    int Code;
};

// Small, with an inline virtual destructor: the library's TDevice is larger, and its destructor
// must never run on one of these.
class TDevice {
public:
    explicit TDevice(int Number_) : Number(Number_) {}
    virtual ~TDevice() { std::printf("own TDevice %d destroyed\n", Number); }
    int Number;
};

std::string Base58Encode(uint64_t Value);

// Runs Action; prints what it raised, telling the program's own Exception from any other.
void RunGuarded(const char* Name, void (*Action)());

void DestroyOwnDevice();
