#pragma once

// Threads, descriptors and resident memory of this process, and descriptors, CPU time and the
// threads' names of another, read from /proc.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Threads of this process, from /proc.
inline int ThreadCount();

// The thread count to come back to. Starting one thread first lets a sanitizer's runtime start
// its own helper threads before the count is taken.
inline int ThreadBaseline()
{
    std::thread([] {}).join();
    // A joined thread can stay listed in /proc for a moment after join returns (the kernel wakes
    // the joiner before it has removed the task), so the count is taken once it has held still.
    int Count = ThreadCount();
    for (int Still = 0, Tries = 0; Still < 3 && Tries < 200; ++Tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int Now = ThreadCount();
        Still = Now == Count ? Still + 1 : 0;
        Count = Now;
    }
    return Count;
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

// Open descriptors of this process.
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

// The numbers of the descriptors another process has open, in ascending order. The numbers, not
// only their count: a descriptor limit bounds the numbers a process may open, and a process can
// hold one above its limit that it inherited.
inline std::vector<int> OpenDescriptors(pid_t Pid)
{
    std::vector<int> Numbers;
    const std::string Path = "/proc/" + std::to_string(Pid) + "/fd";
    if (auto* Dir = ::opendir(Path.c_str())) {
        while (auto* Entry = ::readdir(Dir)) {
            if (Entry->d_name[0] != '.') {
                Numbers.push_back(std::atoi(Entry->d_name));
            }
        }
        ::closedir(Dir);
    }
    std::sort(Numbers.begin(), Numbers.end());
    return Numbers;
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

// CPU time, user and system, the process Pid has used so far, in seconds; -1 once it is gone.
inline double CpuSeconds(pid_t Pid)
{
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string Text;
    if (!std::getline(Stat, Text) || Text.rfind(')') == std::string::npos) {
        return -1;
    }
    // Past the command name, which may hold spaces: the state is field 3, utime 14, stime 15.
    std::istringstream Fields(Text.substr(Text.rfind(')') + 2));
    std::string Skip;
    for (int Field = 3; Field < 14; ++Field) {
        Fields >> Skip;
    }
    long User = 0, System = 0;
    Fields >> User >> System;
    return static_cast<double>(User + System) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The names of the threads of process Pid, and whether it is still running (not a zombie).
inline std::vector<std::string> ThreadNames(pid_t Pid, bool& Running)
{
    std::vector<std::string> Names;
    const std::string Tasks = "/proc/" + std::to_string(Pid) + "/task";
    std::string Stat;
    std::getline(std::ifstream("/proc/" + std::to_string(Pid) + "/stat"), Stat);
    const size_t Paren = Stat.rfind(')');
    Running = Paren != std::string::npos && Paren + 2 < Stat.size() && Stat[Paren + 2] != 'Z' &&
              Stat[Paren + 2] != 'X';
    if (DIR* Directory = opendir(Tasks.c_str())) {
        while (const dirent* Entry = readdir(Directory)) {
            if (Entry->d_name[0] != '.') {
                std::string Name;
                std::getline(std::ifstream(Tasks + "/" + Entry->d_name + "/comm"), Name);
                Names.push_back(Name);
            }
        }
        closedir(Directory);
    }
    return Names;
}
