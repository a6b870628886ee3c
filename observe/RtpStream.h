#pragma once

#include <cstdint>

#include "StreamKind.h"

// The sequence and timing of the RTP packets from one source to one group
// and port: the extended sequence number across wrap-arounds, the packets
// expected and received since the stream began (lost = expected - received,
// counted as RTP receivers count them, except that a sequence number counts
// as received once, so that a duplicate cannot hide a loss), late and
// duplicate packets, and the interarrival jitter. A new SSRC, or a jump of
// the sequence far from where it was that the next packet confirms (a
// sender that restarted), begins a new stream: the totals go on, and the
// gap counts as no loss.
class CRtpStream {
public:
    enum class Outcome : uint8_t {
        InOrder,   // the next one, or ahead of it after a gap
        Late,      // behind the highest seen, filling a gap
        Duplicate, // a sequence number already received
        Held,      // far from the stream, kept out until the next packet says whether it restarted
        NewStream, // a restart or a new SSRC began a new stream
    };

    // Packets at most this far ahead still belong to the stream (a gap of lost
    // packets); one further is a restart once its successor confirms it.
    static constexpr uint16_t MaxDropout = 3000;
    // Packets at most this far behind the highest are late, not a restart.
    static constexpr uint16_t MaxMisorder = 100;

    // One packet that arrived at `arrivalNs`; `clockRate` is the timestamp's
    // rate in Hz (0: unknown, no jitter).
    Outcome Add(const RtpHeader &header, int64_t arrivalNs, uint32_t clockRate);

    bool Started() const { return started; }
    uint32_t Ssrc() const { return ssrc; }
    uint8_t PayloadType() const { return payloadType; }
    // Totals over every stream this source sent.
    uint64_t Expected() const { return expectedBefore + (started ? uint64_t(maxExtended - baseExtended + 1) : 0); }
    uint64_t Received() const { return receivedBefore + received; }
    uint64_t Lost() const { return Expected() - Received(); }
    uint64_t Late() const { return late; }
    uint64_t Duplicates() const { return duplicates; }
    uint32_t SsrcChanges() const { return ssrcChanges; }
    uint32_t Restarts() const { return restarts; }
    // The interarrival jitter in seconds; negative while the clock rate is unknown.
    double JitterSeconds() const { return jitterRate == 0 ? -1.0 : jitter / jitterRate; }

private:
    void Begin(const RtpHeader &header, int64_t arrivalNs, uint32_t clockRate, int64_t extended);
    void Time(const RtpHeader &header, int64_t arrivalNs);

    // What each packet reads and writes first, in two cache lines; the
    // totals of earlier streams and the rarer counts after them.
    bool started = false;
    bool timed = false;
    uint8_t payloadType = 0;
    uint32_t ssrc = 0;
    // Extended sequence numbers start one wrap up, so that a packet late
    // from before the first one stays positive.
    int64_t maxExtended = 0;
    uint32_t badSequence = 1u << 16; // a sequence number no packet has: none held
    // Jitter in timestamp units, from the transit of the last packet.
    uint32_t jitterRate = 0;
    uint64_t received = 0;
    // Bit i: the sequence number i behind the highest has been received.
    using SeenBits = unsigned __int128;
    SeenBits seen = 0;
    int64_t firstArrivalNs = 0;
    double lastArrival = 0; // in timestamp units since firstArrivalNs
    double jitter = 0;
    uint32_t lastTimestamp = 0;
    int64_t baseExtended = 0;
    uint64_t expectedBefore = 0;
    uint64_t receivedBefore = 0;
    uint64_t late = 0;
    uint64_t duplicates = 0;
    uint32_t ssrcChanges = 0;
    uint32_t restarts = 0;
};
