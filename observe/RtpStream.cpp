#include "RtpStream.h"

#include <cmath>

namespace {

constexpr int64_t SequenceModulo = 1 << 16;
constexpr int WindowBits = 128;

} // namespace

void CRtpStream::Begin(const RtpHeader &header, int64_t arrivalNs, uint32_t clockRate, int64_t extended)
{
    if (started) {
        expectedBefore += uint64_t(maxExtended - baseExtended + 1);
        receivedBefore += received;
    }
    started = true;
    ssrc = header.ssrc;
    payloadType = header.payloadType;
    baseExtended = extended;
    maxExtended = extended;
    badSequence = SequenceModulo;
    received = 1;
    seen = 1;
    // A new stream has a new clock: the old transit says nothing about it.
    jitterRate = clockRate;
    timed = false;
    firstArrivalNs = arrivalNs;
    Time(header, arrivalNs);
}

void CRtpStream::Time(const RtpHeader &header, int64_t arrivalNs)
{
    if (jitterRate == 0)
        return;
    // Products, not a division: this runs for every packet.
    const double arrival = double(arrivalNs - firstArrivalNs) * jitterRate * 1e-9;
    if (timed) {
        // The difference of the two transit times; the timestamps' own
        // difference is taken modulo 2^32, so their wrap costs nothing.
        const double d = (arrival - lastArrival) - double(int32_t(header.timestamp - lastTimestamp));
        jitter += (std::fabs(d) - jitter) / 16.0;
    }
    timed = true;
    lastArrival = arrival;
    lastTimestamp = header.timestamp;
}

CRtpStream::Outcome CRtpStream::Add(const RtpHeader &header, int64_t arrivalNs, uint32_t clockRate)
{
    if (!started) {
        Begin(header, arrivalNs, clockRate, SequenceModulo + header.sequence);
        return Outcome::NewStream;
    }
    if (header.ssrc != ssrc) {
        ++ssrcChanges;
        Begin(header, arrivalNs, clockRate, SequenceModulo + header.sequence);
        return Outcome::NewStream;
    }
    const uint16_t maxSequence = uint16_t(maxExtended);
    const uint16_t ahead = uint16_t(header.sequence - maxSequence);
    if (ahead == 0) {
        ++duplicates;
        return Outcome::Duplicate;
    }
    if (ahead < MaxDropout) {
        maxExtended += ahead;
        seen = ahead >= WindowBits ? 1 : (seen << ahead) | 1;
        ++received;
        badSequence = SequenceModulo;
        Time(header, arrivalNs);
        return Outcome::InOrder;
    }
    const uint16_t behind = uint16_t(maxSequence - header.sequence);
    if (behind <= MaxMisorder) {
        const int64_t extended = maxExtended - behind;
        if (extended >= baseExtended && ((seen >> behind) & 1) != 0) {
            ++duplicates;
            return Outcome::Duplicate;
        }
        // Late from before the first packet: the stream began earlier than it seemed.
        if (extended < baseExtended)
            baseExtended = extended;
        seen |= SeenBits{1} << behind;
        ++received;
        ++late;
        Time(header, arrivalNs);
        return Outcome::Late;
    }
    if (header.sequence != badSequence) {
        badSequence = uint16_t(header.sequence + 1);
        return Outcome::Held;
    }
    // Two packets in sequence far from the stream: the sender restarted.
    // The held packet is the new stream's first.
    ++restarts;
    RtpHeader held = header;
    held.sequence = uint16_t(header.sequence - 1);
    Begin(held, arrivalNs, clockRate, SequenceModulo + held.sequence);
    timed = false;
    maxExtended += 1;
    seen = 0b11;
    received = 2;
    Time(header, arrivalNs);
    return Outcome::NewStream;
}
