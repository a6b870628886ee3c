#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What a group's datagrams carry, as far as their health can be read from
// them: RTP, MPEG-TS packets straight in UDP, MPEG-TS inside RTP, or
// anything else (counted only).
enum class StreamKind : uint8_t {
    Auto, // recognised from the stream's first datagram
    None,
    Rtp,
    Ts,
    RtpTs,
};

// The name a line's option and the reports use: auto, none, rtp, ts, rtp+ts.
const char *StreamKindName(StreamKind kind);
// Whether a reported kind's datagrams carry RTP, or MPEG-TS packets.
inline bool KindCarriesRtp(std::string_view name)
{
    return name == StreamKindName(StreamKind::Rtp) || name == StreamKindName(StreamKind::RtpTs);
}
inline bool KindCarriesTs(std::string_view name)
{
    return name == StreamKindName(StreamKind::Ts) || name == StreamKindName(StreamKind::RtpTs);
}

// What a group line's label may say about its stream: `kind=rtp|ts|rtp+ts|none`
// and `rate=<Hz>` (the RTP clock rate, for a payload type whose rate is not
// standard), each a word of its own anywhere in the label. A word that is
// none of these stays plain label text.
struct StreamOptions {
    StreamKind kind = StreamKind::Auto;
    uint32_t clockRate = 0; // 0: the payload type's standard rate, if it has one

    bool operator==(const StreamOptions &) const = default;
};
StreamOptions ParseStreamOptions(std::string_view label);

// The bytes of an MPEG-TS packet, and the mark that starts one.
constexpr size_t TsPacketBytes = 188;
constexpr uint8_t TsSyncByte = 0x47;

// The fixed RTP header, the CSRC list and a header extension as a datagram
// holds them.
struct RtpHeader {
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    size_t headerBytes = 0; // where the payload starts
};
// Reads an RTP version 2 header from the `captured` bytes of a datagram of
// `payloadBytes`; false for anything else (RTCP's packet types included).
bool ParseRtpHeader(const uint8_t *data, size_t captured, size_t payloadBytes, RtpHeader &header);

// The clock rate of a static payload type, 0 when it has none (a dynamic type).
uint32_t RtpClockRate(uint8_t payloadType);

// What a datagram looks like: RTP (with MPEG-TS inside when its payload is
// whole TS packets or its type is MP2T), bare MPEG-TS, or none of those.
StreamKind RecogniseStreamKind(const uint8_t *data, size_t captured, size_t payloadBytes);
