#pragma once

#include <cstddef>
#include <cstdint>

#include "RtpStream.h"
#include "StreamKind.h"
#include "TsContinuity.h"

// The health of what one source sends to one group and port: its kind
// (as the group's line says, or recognised from its first datagram) and the
// RTP and MPEG-TS figures that kind has. Kept small (well under 2 KiB), as
// a thousand groups hold one each.
class CStreamHealth {
public:
    CStreamHealth() = default;
    explicit CStreamHealth(StreamOptions options) : options(options), kind(options.kind) {}

    // One datagram's payload: `payloadBytes` in all, the first `captured` at hand.
    void Add(const uint8_t *payload, size_t captured, size_t payloadBytes, int64_t timeNs);

    StreamKind Kind() const { return kind; }
    uint64_t Datagrams() const { return datagrams; }
    // Datagrams that did not read as the stream's kind (an RTP stream's
    // datagram without an RTP header, say); not checked further.
    uint64_t Unreadable() const { return unreadable; }
    const CRtpStream &Rtp() const { return rtp; }
    const CTsContinuity &Ts() const { return ts; }
    const StreamOptions &Options() const { return options; }

private:
    // What every datagram reads comes first, the RTP state's hot part next to it.
    StreamOptions options;
    StreamKind kind = StreamKind::Auto;
    uint64_t datagrams = 0;
    CRtpStream rtp;
    uint64_t unreadable = 0;
    CTsContinuity ts;
};
