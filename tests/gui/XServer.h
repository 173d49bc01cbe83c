#pragma once

#include <sys/types.h>

#include <string>

// A private Xvfb server: started on a display it picks itself, stopped by its own process id.
class TXServer {
public:
    TXServer();
    ~TXServer();
    TXServer(const TXServer&) = delete;
    TXServer& operator=(const TXServer&) = delete;

    const std::string& Display() const { return DisplayName; }

private:
    pid_t Pid = -1;
    std::string DisplayName;
};
