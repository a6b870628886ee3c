#pragma once

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "TempDir.h"

// Sends this process's standard error into `file` until Stop, or until it
// goes, and gives back what arrived.
class StderrCapture {
public:
    explicit StderrCapture(const std::string &file) : file(file)
    {
        std::fflush(stderr);
        saved = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { Stop(); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    std::string Stop()
    {
        if (saved >= 0) {
            std::fflush(stderr);
            ::dup2(saved, 2);
            ::close(saved);
            saved = -1;
        }
        return ReadFile(file);
    }

private:
    std::string file;
    int saved = -1;
};
