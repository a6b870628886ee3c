/*
 * Appends RTP headers and 188-byte TS packets to the end of a caller's vector, so a datagram is
 * built in wire order: AppendRtp first, then AppendTs once for each TS packet. Nothing is kept
 * between calls. The caller moves sequence, timestamp and counter on, and leaves gaps in them to
 * make faults.
 */
#pragma once

// Builds RTP and MPEG-TS datagrams with chosen headers, for the analysers'
// tests and the test sender.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace streampackets {

struct TsPacket {
    uint16_t pid = 0x100;
    uint8_t counter = 0;
    bool payload = true;
    bool adaptation = false;
    bool discontinuity = false;
    uint8_t sync = 0x47;
};

// One 188-byte TS packet.
inline void AppendTs(std::vector<uint8_t> &out, const TsPacket &p)
{
    const size_t start = out.size();
    out.resize(start + 188, 0xff);
    uint8_t *b = out.data() + start;
    b[0] = p.sync;
    b[1] = uint8_t(p.pid >> 8 & 0x1f);
    b[2] = uint8_t(p.pid);
    b[3] = uint8_t((p.adaptation ? 0x20 : 0) | (p.payload ? 0x10 : 0) | (p.counter & 0x0f));
    if (p.adaptation) {
        // The length counts the bytes after itself. With payload, 1 covers just the flags in b[5];
        // without, 4 header bytes + 1 + 183 fill the 188.
        b[4] = p.payload ? 1 : 183;
        b[5] = p.discontinuity ? 0x80 : 0;
    }
}

struct Rtp {
    uint8_t payloadType = 33;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0x1234;
    uint8_t csrcs = 0;
};

inline void AppendRtp(std::vector<uint8_t> &out, const Rtp &h)
{
    out.push_back(uint8_t(0x80 | (h.csrcs & 0x0f)));
    out.push_back(h.payloadType & 0x7f);
    out.push_back(uint8_t(h.sequence >> 8));
    out.push_back(uint8_t(h.sequence));
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(h.timestamp >> shift));
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(h.ssrc >> shift));
    out.insert(out.end(), size_t{4} * h.csrcs, 0);
}

} // namespace streampackets
