// The one file of testpch, whose precompiled headers every test program reuses
// (tests/CMakeLists.txt); it has nothing of its own.
