#pragma once

#include <unistd.h>

// Owns one POSIX file descriptor and closes it when it goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    FileDescriptor(FileDescriptor &&other) noexcept : fd(other.fd) { other.fd = -1; }
    FileDescriptor &operator=(FileDescriptor &&other) noexcept
    {
        if (this != &other) {
            Reset(other.fd);
            other.fd = -1;
        }
        return *this;
    }

    int get() const { return fd; }

    // Closes the one held, if any, and holds `next` instead.
    void Reset(int next = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = next;
    }

    // Closes now and reports whether the close succeeded, which for some
    // file systems is where a failed write shows up.
    bool Close()
    {
        const int result = ::close(fd);
        fd = -1;
        return result == 0;
    }

private:
    int fd = -1;
};
