/*
 * Checks how CTsContinuity judges the 4-bit continuity counters of MPEG transport streams, on
 * packets built in memory. The helpers describe packets, AppendTs turns them into bytes, and Add
 * takes these one datagram at a time, with the bytes at hand and the full size as separate
 * arguments. Counter state lives in the object across calls, so datagrams must be added in stream
 * order, and a fresh object is used for each stream. The tests cover ordinary and faulty
 * sequences, a datagram that was cut, and more PIDs than the table holds.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "StreamPackets.h"
#include "TsContinuity.h"

namespace {

using streampackets::TsPacket;

// The mask keeps the counter in its 4 bits, so 15 is followed by 0.
std::vector<TsPacket> Counting(uint16_t pid, uint8_t first, int count)
{
    std::vector<TsPacket> out;
    for (int i = 0; i < count; ++i)
        out.push_back({pid, uint8_t((first + i) & 0x0f)});
    return out;
}

TsPacket Dis(uint16_t pid, uint8_t counter)
{
    TsPacket p{pid, counter};
    p.adaptation = true;
    p.discontinuity = true;
    return p;
}

TsPacket AdaptationOnly(uint16_t pid, uint8_t counter)
{
    TsPacket p{pid, counter};
    p.adaptation = true;
    p.payload = false;
    return p;
}

TEST(TsContinuityTest, CountsContinuityErrorsPidByPid)
{
    struct Case {
        const char *name;
        std::vector<TsPacket> packets;
        uint64_t continuityErrors;
        uint64_t syncErrors = 0;
        size_t pids = 1;
    };
    // A packet is compared with the last one of its PID, also after an error. Thus 2 to 5 is one
    // error however many were lost, and 5 to 6 is fine again, while 0, 2, 1, 3 gives three: 2
    // where 1 was due, 1 where 3 was due, 3 where 2 was due.
    const Case cases[] = {
        {"a counter that wraps 15 to 0", Counting(0x100, 0, 40), 0},
        {"any first value", Counting(0x100, 7, 3), 0},
        {"a jump", {{0x100, 0}, {0x100, 1}, {0x100, 2}, {0x100, 5}, {0x100, 6}}, 1},
        {"a lost packet at the wrap", {{0x100, 14}, {0x100, 0}}, 1},
        {"one repeat is allowed", {{0x100, 0}, {0x100, 1}, {0x100, 1}, {0x100, 2}}, 0},
        {"a third copy is an error", {{0x100, 0}, {0x100, 1}, {0x100, 1}, {0x100, 1}, {0x100, 2}}, 1},
        {"out of order", {{0x100, 0}, {0x100, 2}, {0x100, 1}, {0x100, 3}}, 3},
        {"the discontinuity indicator allows a jump", {{0x100, 0}, {0x100, 1}, Dis(0x100, 9), {0x100, 10}}, 0},
        {"an adaptation field alone does not advance the counter",
         {{0x100, 0}, {0x100, 1}, AdaptationOnly(0x100, 1), {0x100, 2}}, 0},
        {"a discontinuity in an adaptation field alone",
         {{0x100, 0}, AdaptationOnly(0x100, 0), Dis(0x100, 0), {0x100, 0}, {0x100, 6}}, 1},
        {"null packets are not checked", {{0x1fff, 3}, {0x1fff, 3}, {0x1fff, 9}, {0x1fff, 3}}, 0},
        {"PIDs are independent", {{0x100, 0}, {0x101, 5}, {0x100, 1}, {0x101, 6}, {0x101, 8}}, 1, 0, 2},
        {"a sync byte error", {{0x100, 0}, TsPacket{0x100, 1, true, false, false, 0x48}, {0x100, 1}}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes;
        for (const TsPacket &p : c.packets)
            streampackets::AppendTs(bytes, p);
        // Seven packets a datagram, as streams are sent.
        CTsContinuity ts;
        // 40 packets make five datagrams of 7 and one of 5, so counters must carry on from one
        // call to the next.
        for (size_t at = 0; at < bytes.size(); at += 7 * 188) {
            const size_t size = std::min<size_t>(7 * 188, bytes.size() - at);
            ts.Add(bytes.data() + at, size, size);
        }
        // Packets with a bad sync byte and null packets are part of this total.
        EXPECT_EQ(ts.Packets(), c.packets.size());
        EXPECT_EQ(ts.ContinuityErrors(), c.continuityErrors);
        EXPECT_EQ(ts.SyncErrors(), c.syncErrors);
        EXPECT_EQ(ts.Pids(), c.pids);
    }
}

TEST(TsContinuityTest, ACutDatagramIsNotCheckedAndHidesNoError)
{
    std::vector<uint8_t> whole;
    for (const TsPacket &p : Counting(0x100, 0, 7))
        streampackets::AppendTs(whole, p);
    std::vector<uint8_t> next;
    for (const TsPacket &p : Counting(0x100, 7, 7))
        streampackets::AppendTs(next, p);
    CTsContinuity ts;
    ts.Add(whole.data(), whole.size(), whole.size());
    // The last packet's header lies beyond the bytes at hand.
    ts.Add(next.data(), 6 * 188 + 3, next.size());
    std::vector<uint8_t> after;
    for (const TsPacket &p : Counting(0x100, 3, 7))
        streampackets::AppendTs(after, p);
    // Counters 3 to 9 follow neither the 6 of the first datagram nor the 13 that ended the cut
    // one. No error is expected because a cut makes the next value a new start. The 14 packets are
    // those of the two whole datagrams.
    ts.Add(after.data(), after.size(), after.size());
    EXPECT_EQ(ts.CutDatagrams(), 1u);
    EXPECT_EQ(ts.ContinuityErrors(), 0u);
    EXPECT_EQ(ts.Packets(), 14u);
}

TEST(TsContinuityTest, PidsBeyondTheTableAreCountedNotChecked)
{
    std::vector<uint8_t> bytes;
    for (uint16_t pid = 0; pid < CTsContinuity::MaxPids + 5; ++pid)
        streampackets::AppendTs(bytes, {pid, 0});
    // The step from 0 to 4 is one error for each PID in the table. The 5 PIDs without a place are
    // seen twice, which gives the 10 untracked packets.
    for (uint16_t pid = 0; pid < CTsContinuity::MaxPids + 5; ++pid)
        streampackets::AppendTs(bytes, {pid, 4});
    CTsContinuity ts;
    for (size_t at = 0; at < bytes.size(); at += 188)
        ts.Add(bytes.data() + at, 188, 188);
    EXPECT_EQ(ts.Pids(), CTsContinuity::MaxPids);
    EXPECT_EQ(ts.UntrackedPackets(), 10u);
    EXPECT_EQ(ts.ContinuityErrors(), CTsContinuity::MaxPids);
}

} // namespace
