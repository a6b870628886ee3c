#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <sys/socket.h>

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
    // the capability to open packet sockets). The ring holds `ringBlocks`
    // blocks of BlockBytes; the kernel maps all of it at once, so its size
    // is most of the helper's memory. 2 MiB hold some 1,660 datagrams of a
    // stream (a captured datagram with the stream headers takes about 1,260
    // bytes), 17 ms at 95,000 a second, and 16 blocks last 320 ms of block
    // timeouts; a larger ring would cost every run its memory, and what a
    // full ring drops is counted apart, never as the network's loss.
    static constexpr unsigned BlockBytes = 1u << 17;
    static constexpr unsigned FrameBytes = 1u << 11;
    static constexpr unsigned DefaultRingBlocks = 16;
    // A block that is not full is handed over after this many milliseconds,
    // so that a slow group's counts do not wait for the block to fill.
    static constexpr unsigned BlockTimeoutMs = 20;
    //
    // `setOption` sets the socket's options as setsockopt does, but returns 0
    // or the error number; empty, it is setsockopt itself. A test makes it
    // fail to see what the capture does then.
    using SetOption = std::function<int(int fd, int level, int name, const void *value, socklen_t length)>;
    CPacketCapture(unsigned interfaceIndex, const PacketFilter &filter, int &error,
                   unsigned ringBlocks = DefaultRingBlocks, SetOption setOption = {});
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
    // Datagrams the kernel dropped since the socket opened because the ring
    // was full (a system call: asked once per report, not per wake).
    uint64_t Dropped();
    // Blocks of the ring: fewer than asked when the kernel was short of memory.
    size_t RingBlocks() const { return blockCount; }

private:
    SetOption setOption;
    FileDescriptor fd;
    unsigned interfaceIndex = 0;
    uint8_t *ring = nullptr;
    size_t blockSize = 0;
    size_t blockCount = 0;
    size_t nextBlock = 0;
    uint64_t dropped = 0;
};
