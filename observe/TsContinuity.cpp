#include "TsContinuity.h"

#include "StreamKind.h"

namespace {

// Pid::flags
constexpr uint8_t Counted = 1;  // `counter` holds the last payload packet's value
constexpr uint8_t Repeated = 2; // that packet has come twice already

// The bytes of a packet header that are read: the four of the header, the
// adaptation field's length and its flags.
constexpr size_t HeaderBytesRead = 6;

} // namespace

void CTsContinuity::Add(const uint8_t *data, size_t captured, size_t bytes)
{
    const size_t count = bytes / TsPacketBytes;
    if (count == 0)
        return;
    if ((count - 1) * TsPacketBytes + HeaderBytesRead > captured) {
        ++cut;
        for (size_t i = 0; i < pidCount; ++i)
            table[i].flags = 0;
        return;
    }
    for (size_t i = 0; i < count; ++i)
        AddPacket(data + i * TsPacketBytes);
}

void CTsContinuity::AddPacket(const uint8_t *packet)
{
    ++packets;
    if (packet[0] != TsSyncByte) {
        ++syncErrors;
        return;
    }
    const uint16_t pid = uint16_t((packet[1] & 0x1f) << 8 | packet[2]);
    size_t index = lastIndex;
    if (index >= pidCount || table[index].pid != pid) {
        index = 0;
        while (index < pidCount && table[index].pid != pid)
            ++index;
        if (index == pidCount) {
            if (pidCount == MaxPids) {
                ++untracked;
                return;
            }
            table[pidCount++] = Pid{pid, 0, 0};
        }
        lastIndex = uint16_t(index);
    }
    if (pid == NullPid)
        return;
    Pid &entry = table[index];
    const unsigned control = (packet[3] >> 4) & 0x3;
    const uint8_t counter = packet[3] & 0x0f;
    const bool adaptation = (control & 0x2) != 0;
    const bool payload = (control & 0x1) != 0;
    const bool discontinuity = adaptation && packet[4] > 0 && (packet[5] & 0x80) != 0;
    if (!payload) {
        // An adaptation field alone leaves the counter as it is; its
        // discontinuity indicator still lets the next packet start afresh.
        if (discontinuity)
            entry.flags = 0;
        return;
    }
    if ((entry.flags & Counted) && !discontinuity) {
        if (counter == entry.counter) {
            if (entry.flags & Repeated)
                ++continuityErrors;
            entry.flags |= Repeated;
            return;
        }
        if (counter != ((entry.counter + 1) & 0x0f))
            ++continuityErrors;
    }
    entry.counter = counter;
    entry.flags = Counted;
}
