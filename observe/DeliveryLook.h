#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "FileDescriptor.h"
#include "GroupLine.h"

// What reached a socket of the diagnosis's own during a look.
struct Delivery {
    int error = 0;          // why no receiving socket could be bound (EADDRINUSE: a reader without SO_REUSEADDR)
    uint64_t datagrams = 0; // of the line: its group, and its source for a source-specific line
    uint64_t read = 0;      // every datagram read on the ports, the line's or not
    uint64_t dropped = 0;   // that our own socket had no room for
    std::vector<uint64_t> inodes; // of our sockets, to tell them from the others in /proc/net/udp
};

// Receives a line's datagrams on its ports while it lives: one UDP socket
// per port, bound to the wildcard address with SO_REUSEADDR so that every
// other socket on the port still gets its copy. It joins nothing: a socket
// that holds no membership gets the datagrams of every group the host has
// joined (IP_MULTICAST_ALL), so it sees what the host's memberships bring.
// Sockets are opened in the caller's network namespace; a thread of its own
// reads them.
class CDeliveryLook {
public:
    CDeliveryLook(const GroupLine &line, const std::vector<uint16_t> &ports);
    ~CDeliveryLook();
    CDeliveryLook(const CDeliveryLook &) = delete;
    CDeliveryLook &operator=(const CDeliveryLook &) = delete;

    // Stops reading, after what is queued, and says what came.
    Delivery Stop();
    // The datagrams read so far on the ports, the line's or not.
    uint64_t ReadSoFar() const { return readSoFar; }

private:
    void Read();
    bool Counts(const void *destination, const void *source) const;

    GroupLine line;
    std::vector<FileDescriptor> sockets;
    FileDescriptor stopRead, stopWrite;
    Delivery result;
    std::atomic<uint64_t> readSoFar{0};
    std::thread reader;
    bool stopped = false;
};
