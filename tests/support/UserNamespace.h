#pragma once

// The user mapping of a user namespace just made with unshare(CLONE_NEWUSER | ...), for a test
// program that is not root.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace userns {

// In one write: the kernel takes a map only whole.
inline bool WriteProcFile(const char* Path, const std::string& Text)
{
    const int Fd = open(Path, O_WRONLY | O_CLOEXEC);
    if (Fd < 0) {
        return false;
    }
    const bool Done = write(Fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    close(Fd);
    return Done;
}

// Maps the ids the caller had outside, OutsideUid and OutsideGid, to InsideUid and InsideGid.
// Returns what failed, or "".
inline std::string MapUser(uid_t OutsideUid, gid_t OutsideGid, uid_t InsideUid, gid_t InsideGid)
{
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", std::to_string(InsideUid) + " " + std::to_string(OutsideUid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", std::to_string(InsideGid) + " " + std::to_string(OutsideGid) + " 1")) {
        return std::string("could not map our user into the new user namespace: ") + std::strerror(errno);
    }
    return "";
}

} // namespace userns
