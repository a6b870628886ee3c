#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/filter.h>

#include "WatchedGroups.h"

// A classic BPF program for a packet socket of type SOCK_DGRAM (it sees the
// network header first) that passes received IPv4 and IPv6 UDP datagrams to
// the watched groups, cut to their headers, and drops everything else,
// packets this host sends included. Only multicast destinations can pass:
// the list's groups are multicast ones (see CWatchedGroups), and the
// wide IPv6 test is the multicast prefix itself.
struct PacketFilter {
    // The most instructions a socket filter may hold.
    static constexpr size_t KernelLimit = 4096;
    // Bytes of the UDP payload kept per datagram: what the stream analysers
    // read, an RTP header and the first six bytes of each of seven MPEG-TS
    // packets behind it (the TS header and the adaptation field's flags).
    // The capture keeps the IPv4 header as long as the packet's own header
    // length says (20 to 60 bytes) or the 40-byte fixed IPv6 header, then the
    // 8-byte UDP header, then this many payload bytes; the one place that
    // decides it.
    static constexpr uint32_t PayloadBytes = 12 + 6 * 188 + 6;
    static constexpr uint32_t SnapBytes6 = 40 + 8 + PayloadBytes;

    std::vector<sock_filter> program;
    // Whether a family's test is wider than its groups (neighbouring groups
    // merged into ranges, or the whole multicast range for IPv6), so that the
    // counter has to sort out the rest.
    bool wide4 = false;
    bool wide6 = false;
};

// The instructions that accept a datagram of `family` whose test passed,
// keeping its headers and PayloadBytes (for IPv4 the header length is read
// from the packet, so that no payload byte comes along for a short header).
std::vector<sock_filter> AcceptDatagram(int family);

// Builds the filter within `maxInstructions`. IPv4 groups that follow one
// another become one range test; when there are still too many, the nearest
// ranges are merged until the program fits. IPv6 groups are tested one by
// one while they fit, else the whole IPv6 multicast range passes.
PacketFilter BuildPacketFilter(const CWatchedGroups &groups, size_t maxInstructions = 2048);
