#pragma once

#include <array>

#include "FileDescriptor.h"

// A few descriptors held from start-up and given back for the length of a
// save, so that the save can open its files even when sockets have used up
// every other descriptor the process may have.
class CDescriptorReserve {
public:
    CDescriptorReserve();
    CDescriptorReserve(const CDescriptorReserve &) = delete;
    CDescriptorReserve &operator=(const CDescriptorReserve &) = delete;

    // Frees the held descriptors; Take holds them again, as far as it can.
    void Release();
    void Take();

    // A save needs a directory, a temporary file and, at times, one more.
    static constexpr int Size = 4;

private:
    std::array<FileDescriptor, Size> fds;
};

// Frees a reserve for the life of one scope.
class CReserveReleased {
public:
    explicit CReserveReleased(CDescriptorReserve *reserve) : reserve(reserve)
    {
        if (reserve)
            reserve->Release();
    }
    ~CReserveReleased()
    {
        if (reserve)
            reserve->Take();
    }
    CReserveReleased(const CReserveReleased &) = delete;
    CReserveReleased &operator=(const CReserveReleased &) = delete;

private:
    CDescriptorReserve *reserve;
};
