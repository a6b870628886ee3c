#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The continuity of the MPEG-TS packets of one stream, PID by PID. A
// payload-carrying packet whose continuity counter is not the last one plus
// one (modulo 16) is a continuity error, except that one repeat of the last
// packet is allowed, as is any value after a discontinuity indicator; a
// packet that only carries an adaptation field does not advance the counter
// and is not checked; null packets (PID 0x1FFF) are not counted. A packet
// that does not start with the sync byte is a sync byte error. The PIDs are
// kept in a table of fixed size; the packets of PIDs beyond it are counted
// and not checked.
class CTsContinuity {
public:
    static constexpr size_t MaxPids = 64;
    static constexpr uint16_t NullPid = 0x1fff;

    // The TS packets of one datagram's payload: `bytes` in all, of which the
    // first `captured` are at hand. A datagram whose packet headers are not
    // all at hand is not checked, and leaves every PID to start over, since
    // the packets it hides would otherwise read as errors.
    void Add(const uint8_t *data, size_t captured, size_t bytes);

    uint64_t Packets() const { return packets; }
    uint64_t ContinuityErrors() const { return continuityErrors; }
    uint64_t SyncErrors() const { return syncErrors; }
    // Distinct PIDs seen (null packets included), at most MaxPids.
    size_t Pids() const { return pidCount; }
    // Packets of PIDs that did not fit the table.
    uint64_t UntrackedPackets() const { return untracked; }
    // Datagrams not checked because their packet headers were cut off.
    uint64_t CutDatagrams() const { return cut; }

private:
    void AddPacket(const uint8_t *packet);

    struct Pid {
        uint16_t pid = 0;
        uint8_t counter = 0;
        uint8_t flags = 0;
    };
    // The counts every packet changes, then the table, whose first PIDs
    // (a stream's first, most often its busiest) share their cache line.
    uint16_t pidCount = 0;
    uint16_t lastIndex = 0;
    uint64_t packets = 0;
    uint64_t continuityErrors = 0;
    std::array<Pid, MaxPids> table{};
    uint64_t syncErrors = 0;
    uint64_t untracked = 0;
    uint64_t cut = 0;
};
