#pragma once

// Threads, descriptors and resident memory of this process, read from /proc.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

// Threads of this process, from /proc.
inline int ThreadCount();

// The thread count to come back to. Starting one thread first lets a sanitizer's runtime start
// its own helper threads before the count is taken.
inline int ThreadBaseline()
{
    std::thread([] {}).join();
    return ThreadCount();
}

inline int ThreadCount()
{
    int Count = 0;
    if (auto* Dir = ::opendir("/proc/self/task")) {
        while (auto* Entry = ::readdir(Dir)) {
            Count += Entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(Dir);
    }
    return Count;
}

inline int DescriptorCount()
{
    int Count = 0;
    if (auto* Dir = ::opendir("/proc/self/fd")) {
        while (auto* Entry = ::readdir(Dir)) {
            Count += Entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(Dir);
    }
    return Count - 1; // the directory's own descriptor
}

// Resident memory of this process in bytes.
inline long ResidentBytes()
{
    long Pages = 0;
    long Resident = 0;
    if (FILE* Statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(Statm, "%ld %ld", &Pages, &Resident) != 2) {
            Resident = 0;
        }
        std::fclose(Statm);
    }
    return Resident * ::sysconf(_SC_PAGESIZE);
}
