#include "StreamHealth.h"

void CStreamHealth::Add(const uint8_t *payload, size_t captured, size_t payloadBytes, int64_t timeNs)
{
    ++datagrams;
    if (captured > payloadBytes)
        captured = payloadBytes;
    if (kind == StreamKind::Auto)
        kind = RecogniseStreamKind(payload, captured, payloadBytes);
    switch (kind) {
    case StreamKind::Auto:
    case StreamKind::None:
        return;
    case StreamKind::Ts:
        if (payloadBytes % TsPacketBytes != 0) {
            ++unreadable;
            return;
        }
        ts.Add(payload, captured, payloadBytes);
        return;
    case StreamKind::Rtp:
    case StreamKind::RtpTs: {
        RtpHeader header;
        if (!ParseRtpHeader(payload, captured, payloadBytes, header)) {
            ++unreadable;
            return;
        }
        const uint32_t rate = options.clockRate != 0 ? options.clockRate : RtpClockRate(header.payloadType);
        const CRtpStream::Outcome outcome = rtp.Add(header, timeNs, rate);
        // A repeated datagram repeats its TS packets: checking them again
        // would count the RTP duplicate a second time, as TS repeats.
        if (kind == StreamKind::RtpTs && outcome != CRtpStream::Outcome::Duplicate)
            // An extension may reach past the bytes at hand: then no TS header is.
            ts.Add(payload + header.headerBytes, captured > header.headerBytes ? captured - header.headerBytes : 0,
                   payloadBytes - header.headerBytes);
        return;
    }
    }
}
