#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

// A directory of the test's own, made afresh under Parent (the system's temporary directory, which
// is the test program's own: tests/support/TestNamespace.h) and removed with everything in it when
// the object goes, however the test ends.
class TScratchDirectory {
public:
    explicit TScratchDirectory(const std::string& Name,
                               const std::string& Parent = std::filesystem::temp_directory_path().string())
        : Path(Make(Parent + "/" + Name + "-XXXXXX"))
    {
    }
    ~TScratchDirectory()
    {
        std::error_code Ignored;
        std::filesystem::remove_all(Path, Ignored);
    }
    TScratchDirectory(const TScratchDirectory&) = delete;
    TScratchDirectory& operator=(const TScratchDirectory&) = delete;

    const std::string Path;

private:
    static std::string Make(std::string Template)
    {
        if (mkdtemp(Template.data()) == nullptr) {
            throw std::runtime_error("cannot make a directory like " + Template);
        }
        return Template;
    }
};
