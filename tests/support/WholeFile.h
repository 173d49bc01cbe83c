#pragma once

#include <fstream>
#include <iterator>
#include <string>

// A file's whole text as it is now; "" for one that is not there (yet).
inline std::string ReadWholeFile(const std::string& Path)
{
    std::ifstream File(Path);
    return std::string((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
}
