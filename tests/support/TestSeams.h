#pragma once

// The test's side of the library's test seams (connection/TestSeam.h): Handler runs on each
// thread that reaches a seam, with the seam's name, before that thread goes on. Only for
// programs linked with the test variant of the library.

#include <functional>

void SetTestSeamHandler(std::function<void(const char* Point)> Handler);
