#pragma once

#include <utility>

// A descriptor opened through one of the system-call seams (CSocketApi,
// CNetlinkApi), closed through the same seam when its owner goes: first a
// shutdown where the seam has one, so that a socket ends at once whoever
// else holds it.
template <class Api>
class CApiDescriptor {
public:
    CApiDescriptor(Api &api, int fd) : api(&api), fd(fd) {}
    ~CApiDescriptor() { Reset(); }

    CApiDescriptor(CApiDescriptor &&other) noexcept : api(other.api), fd(std::exchange(other.fd, -1)) {}
    CApiDescriptor &operator=(CApiDescriptor &&other) noexcept
    {
        if (this != &other) {
            Reset();
            api = other.api;
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    CApiDescriptor(const CApiDescriptor &) = delete;
    CApiDescriptor &operator=(const CApiDescriptor &) = delete;

    int Get() const { return fd; }

    void Reset()
    {
        if (fd < 0)
            return;
        if constexpr (requires(Api &a, int d) { a.Shutdown(d); })
            api->Shutdown(fd);
        api->Close(std::exchange(fd, -1));
    }

private:
    Api *api;
    int fd;
};
