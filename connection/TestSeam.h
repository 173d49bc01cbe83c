#pragma once

namespace deviceaccess::detail {

// A named point where a test can hold a thread, to make one interleaving of threads certain.
// Only the test variant of the library, built with PLONDER_TEST_SEAMS, calls out to the test
// there; in the library that ships a seam is empty and compiles to nothing.
#ifdef PLONDER_TEST_SEAMS
void TestSeam(const char* Point);
#else
inline void TestSeam(const char* /*Point*/) {}
#endif

} // namespace deviceaccess::detail
