#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "FileDescriptor.h"
#include "PacketFilter.h"

class CTrafficCounter;

// A packet socket on one interface that receives copies of the datagrams its
// filter passes, into a ring it shares with the kernel (TPACKET_V3), so that
// a burst of datagrams costs one wake-up per block rather than one read per
// datagram. It binds no port and takes nothing from any other socket.
class CPacketCapture {
public:
    // Opens the socket on the interface with index `interfaceIndex` with
    // `filter` in place before it is bound, so that nothing else is ever
    // delivered. `error` is 0 or the system's error number (EPERM without
    // the capability to open packet sockets).
    CPacketCapture(unsigned interfaceIndex, const PacketFilter &filter, int &error);
    ~CPacketCapture();
    CPacketCapture(const CPacketCapture &) = delete;
    CPacketCapture &operator=(const CPacketCapture &) = delete;

    // For poll: readable when a block of the ring is ready.
    int Descriptor() const { return fd.get(); }
    unsigned InterfaceIndex() const { return interfaceIndex; }

    // Replaces the filter; 0 or the system's error number.
    int SetFilter(const PacketFilter &filter);
    // Hands every packet of the ready blocks to `counter`; how many there were.
    size_t Drain(CTrafficCounter &counter);
    // The packets the kernel could not put in the ring so far (it was full):
    // the capture's own loss, not the network's.
    uint64_t Dropped();

private:
    FileDescriptor fd;
    unsigned interfaceIndex = 0;
    uint8_t *ring = nullptr;
    size_t blockSize = 0;
    size_t blockCount = 0;
    size_t nextBlock = 0;
    uint64_t dropped = 0;
};
