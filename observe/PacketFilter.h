#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/filter.h>

#include "WatchedGroups.h"

// A classic BPF program for a packet socket of type SOCK_DGRAM (it sees the
// network header first) that passes received IPv4 and IPv6 UDP datagrams to
// the watched groups, cut to their headers and the stream headers behind
// them, and drops everything else,
// packets this host sends included.
struct PacketFilter {
    // The most instructions a socket filter may hold.
    static constexpr size_t KernelLimit = 4096;
    // Bytes passed on per datagram: the largest IPv4 header and the UDP header.
    static constexpr uint32_t HeaderBytes4 = 60 + 8;
    static constexpr uint32_t HeaderBytes6 = 40 + 8;
    // And of the data, what the stream analysers read: an RTP header and the
    // first six bytes of each of seven MPEG-TS packets behind it (the TS
    // header and the adaptation field's flags). An IPv4 header shorter than
    // its largest leaves that much room for CSRCs or an extension.
    static constexpr uint32_t StreamBytes = 12 + 6 * 188 + 6;
    static constexpr uint32_t SnapBytes4 = HeaderBytes4 + StreamBytes;
    static constexpr uint32_t SnapBytes6 = HeaderBytes6 + StreamBytes;

    std::vector<sock_filter> program;
    // Whether a family's test is wider than its groups (neighbouring groups
    // merged into ranges, or the whole multicast range for IPv6), so that the
    // counter has to sort out the rest.
    bool wide4 = false;
    bool wide6 = false;
};

// Builds the filter within `maxInstructions`. IPv4 groups that follow one
// another become one range test; when there are still too many, the nearest
// ranges are merged until the program fits. IPv6 groups are tested one by
// one while they fit, else the whole IPv6 multicast range passes.
// The groups in `headersOnly` (whose lines ask for no stream analysis) are
// cut to their headers alone, and so is a merged range of only such groups.
PacketFilter BuildPacketFilter(const CWatchedGroups &groups, size_t maxInstructions = 2048,
                               const std::vector<AddressKey> &headersOnly = {});
