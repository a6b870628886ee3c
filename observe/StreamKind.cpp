/*
 * Tells from a datagram's first bytes whether it carries RTP, MPEG-TS or both, and reads the
 * options by which a label can settle this beforehand. Recognition tries bare TS, then an RTP
 * header, then TS behind that header. Two lengths run through it: the captured bytes bound what
 * may be read, while the full payload size decides whether the contents fit.
 */
#include "StreamKind.h"

#include <charconv>

namespace {

constexpr uint8_t Mp2tPayloadType = 33;

uint32_t Read32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool LooksLikeTs(const uint8_t *data, size_t captured, size_t bytes)
{
    // A payload of 1316 bytes passes as 7 packets of 188; one of 1328 does not, such as the same
    // packets behind a 12-byte RTP header.
    if (bytes == 0 || bytes % TsPacketBytes != 0 || captured < 1 || data[0] != TsSyncByte)
        return false;
    // The second packet's sync byte is checked only when it was captured; a shorter capture is
    // judged on the first alone.
    return captured <= TsPacketBytes || data[TsPacketBytes] == TsSyncByte;
}

} // namespace

const char *StreamKindName(StreamKind kind)
{
    switch (kind) {
    case StreamKind::Auto:
        return "auto";
    case StreamKind::None:
        return "none";
    case StreamKind::Rtp:
        return "rtp";
    case StreamKind::Ts:
        return "ts";
    case StreamKind::RtpTs:
        return "rtp+ts";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn about a new kind left out.
    return "none";
}

StreamOptions ParseStreamOptions(std::string_view label)
{
    StreamOptions options;
    while (!label.empty()) {
        while (!label.empty() && IsBlank(label.front()))
            label.remove_prefix(1);
        size_t end = 0;
        while (end < label.size() && !IsBlank(label[end]))
            ++end;
        const std::string_view word = label.substr(0, end);
        label.remove_prefix(end);
        if (word.starts_with("kind=")) {
            const std::string_view name = word.substr(5);
            // Auto is not in the list, so kind=auto changes nothing; of several valid words the
            // last wins.
            for (const StreamKind kind : {StreamKind::None, StreamKind::Rtp, StreamKind::Ts, StreamKind::RtpTs})
                if (name == StreamKindName(kind))
                    options.kind = kind;
        } else if (word.starts_with("rate=")) {
            uint32_t rate = 0;
            const std::string_view number = word.substr(5);
            const auto [at, error] = std::from_chars(number.data(), number.data() + number.size(), rate);
            // The whole word must be a number that fits 32 bits: 90000 is taken, while 90k, 0 and
            // an empty value leave the rate as it was.
            if (error == std::errc() && at == number.data() + number.size() && rate > 0)
                options.clockRate = rate;
        }
    }
    return options;
}

bool ParseRtpHeader(const uint8_t *data, size_t captured, size_t payloadBytes, RtpHeader &header)
{
    if (captured < 12 || payloadBytes < 12 || data[0] >> 6 != 2)
        return false;
    header.payloadType = data[1] & 0x7f;
    // 72 to 76 with the marker bit are RTCP's sender and receiver reports,
    // which may share the port.
    if (header.payloadType >= 72 && header.payloadType <= 76)
        return false;
    header.sequence = static_cast<uint16_t>(data[2] << 8 | data[3]);
    header.timestamp = Read32(data + 4);
    header.ssrc = Read32(data + 8);
    // The low four bits count CSRC entries of 4 bytes each. With 2 of them and an extension of 3
    // words, the header takes 12 + 8 + 4 + 12 = 36 bytes.
    size_t bytes = 12 + size_t{4} * (data[0] & 0x0f);
    if (data[0] & 0x10) {
        if (captured < bytes + 4)
            return false;
        bytes += 4 + size_t{4} * (data[bytes + 2] << 8 | data[bytes + 3]);
    }
    // The header may end past the captured bytes but not past the payload, so payloadBytes -
    // headerBytes cannot wrap in the callers.
    if (bytes > payloadBytes)
        return false;
    header.headerBytes = bytes;
    return true;
}

uint32_t RtpClockRate(uint8_t payloadType)
{
    switch (payloadType) {
    case 0: case 3: case 4: case 5: case 7: case 8: case 9: case 12: case 13: case 15: case 18:
        return 8000;
    case 6:
        return 16000;
    case 10: case 11:
        return 44100;
    case 16:
        return 11025;
    case 17:
        return 22050;
    case 14: case 25: case 26: case 28: case 31: case 32: case 33: case 34:
        return 90000;
    default:
        // CRtpStream takes 0 as an unknown clock and measures no jitter.
        return 0;
    }
}

StreamKind RecogniseStreamKind(const uint8_t *data, size_t captured, size_t payloadBytes)
{
    // The sync byte's top two bits are 01, not RTP's version 2, so no datagram can pass both
    // tests.
    if (LooksLikeTs(data, captured, payloadBytes))
        return StreamKind::Ts;
    RtpHeader rtp;
    if (!ParseRtpHeader(data, captured, payloadBytes, rtp))
        return StreamKind::None;
    const size_t inner = payloadBytes - rtp.headerBytes;
    if (rtp.payloadType == Mp2tPayloadType
        || (rtp.headerBytes < captured && LooksLikeTs(data + rtp.headerBytes, captured - rtp.headerBytes, inner)))
        return StreamKind::RtpTs;
    return StreamKind::Rtp;
}
