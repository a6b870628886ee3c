/*
 * Checks how stream options are read from a label, how a datagram's kind is recognised, and how
 * CStreamHealth counts RTP and MPEG-TS faults. The datagrams are built in memory and the arrival
 * times are plain numbers, so no network or clock takes part. Each health test feeds its own
 * CStreamHealth through Add with the bytes, the captured length, the full length and a time, then
 * reads the counts of the RTP and TS layers. The order of the Add calls is part of the input,
 * since gaps, repeats and restarts show only against earlier datagrams.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StreamHealth.h"
#include "StreamKind.h"
#include "StreamPackets.h"

namespace {

using namespace streampackets;

// The seven TS counters wrap at 16: a firstCounter of 14 gives 14, 15, 0, 1, 2, 3, 4. A caller
// must advance firstCounter by 7 for each datagram, or the TS layer sees a jump.
std::vector<uint8_t> RtpTs(uint16_t sequence, uint8_t firstCounter, uint8_t payloadType = 33, uint8_t csrcs = 0)
{
    std::vector<uint8_t> out;
    AppendRtp(out, {payloadType, sequence, uint32_t(sequence) * 3000, 0x1234, csrcs});
    for (int i = 0; i < 7; ++i)
        AppendTs(out, {0x100, uint8_t((firstCounter + i) & 0x0f)});
    return out;
}

TEST(StreamKindTest, ReadsTheLineOptions)
{
    struct Case {
        const char *label;
        StreamOptions options;
    };
    // An option counts only as a whole word, in any position. An unknown kind, or a rate that is
    // not a positive whole number, leaves the default.
    const Case cases[] = {
        {"", {}},
        {"news desk", {}},
        {"kind=rtp", {StreamKind::Rtp, 0}},
        {"studio kind=ts feed", {StreamKind::Ts, 0}},
        {"kind=rtp+ts rate=27000000", {StreamKind::RtpTs, 27000000}},
        {"kind=none", {StreamKind::None, 0}},
        {"rate=48000 kind=rtp", {StreamKind::Rtp, 48000}},
        {"kind=mpeg rate=fast", {}},
        {"rate=0 rate=-5 rate=12x", {}},
        {"mykind=rtp", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ParseStreamOptions(c.label), c.options);
    }
}

TEST(StreamKindTest, RecognisesTheKindFromOneDatagram)
{
    std::vector<uint8_t> bareTs;
    for (int i = 0; i < 7; ++i)
        AppendTs(bareTs, {0x100, uint8_t(i)});
    std::vector<uint8_t> rtpAudio;
    AppendRtp(rtpAudio, {0, 1, 160, 7, 0});
    rtpAudio.resize(rtpAudio.size() + 160, 0x55);
    // Read as RTP, the second byte 200 would be a marker bit with payload type 72. The length
    // field 6 means seven 32-bit words, hence the 28 bytes.
    std::vector<uint8_t> rtcp = {0x80, 200, 0, 6, 0, 0, 0, 1};
    rtcp.resize(28);
    std::vector<uint8_t> rtpMp2t = RtpTs(1, 0);
    std::vector<uint8_t> rtpDynamicTs = RtpTs(1, 0, 96);
    std::vector<uint8_t> rtpWithCsrcs = RtpTs(1, 0, 96, 2);
    std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
    struct Case {
        const char *name;
        const std::vector<uint8_t> *data;
        // May be less than the datagram's size. With 12 bytes only the RTP header is at hand, so
        // payload type 33 has to settle the kind; type 96 needs the TS bytes behind it.
        size_t captured;
        StreamKind kind;
    };
    const Case cases[] = {
        {"bare MPEG-TS", &bareTs, bareTs.size(), StreamKind::Ts},
        {"bare MPEG-TS with only its first packet at hand", &bareTs, 10, StreamKind::Ts},
        {"RTP audio", &rtpAudio, rtpAudio.size(), StreamKind::Rtp},
        {"RTP of type MP2T", &rtpMp2t, 12, StreamKind::RtpTs},
        {"TS in RTP of a dynamic type", &rtpDynamicTs, rtpDynamicTs.size(), StreamKind::RtpTs},
        {"TS in RTP behind CSRCs", &rtpWithCsrcs, rtpWithCsrcs.size(), StreamKind::RtpTs},
        {"RTCP", &rtcp, rtcp.size(), StreamKind::None},
        {"text", &text, text.size(), StreamKind::None},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RecogniseStreamKind(c.data->data(), c.captured, c.data->size()), c.kind);
    }
}

TEST(StreamHealthTest, RtpWithTsInsideCountsEachLayer)
{
    CStreamHealth health;
    int64_t now = 1'000'000'000;
    const auto send = [&](uint16_t sequence, uint8_t counter) {
        const std::vector<uint8_t> d = RtpTs(sequence, counter);
        health.Add(d.data(), d.size(), d.size(), now += 1'000'000);
    };
    uint8_t counter = 0;
    // The sequence wraps from 65535 to 0, so the loop ends on inequality. It covers 6 + 10 = 16
    // numbers, and the counter advances for the skipped one too, which makes the gap visible in
    // TS.
    for (uint16_t sequence = 65530; sequence != 10; ++sequence, counter += 7) {
        if (sequence == 65534)
            continue; // dropped: its 7 TS packets are one continuity error
        send(sequence, counter);
        if (sequence == 2)
            send(sequence, counter); // a repeated datagram: a duplicate, no TS error
    }
    EXPECT_EQ(health.Kind(), StreamKind::RtpTs);
    EXPECT_EQ(health.Rtp().Expected(), 16u);
    EXPECT_EQ(health.Rtp().Lost(), 1u);
    EXPECT_EQ(health.Rtp().Duplicates(), 1u);
    EXPECT_EQ(health.Ts().ContinuityErrors(), 1u);
    // The repeated datagram adds no TS packets: 15 distinct datagrams give 105, not 112.
    EXPECT_EQ(health.Ts().Packets(), 15u * 7);
    EXPECT_GE(health.Rtp().JitterSeconds(), 0.0);
}

TEST(StreamHealthTest, TsInsideARestartedRtpStreamIsCheckedThroughout)
{
    // The held datagram that begins the new stream carries TS packets too.
    CStreamHealth health;
    uint8_t counter = 0;
    for (const uint16_t sequence : {10, 11, 12, 40000, 40001, 40002}) {
        const std::vector<uint8_t> d = RtpTs(sequence, counter);
        counter += 7;
        health.Add(d.data(), d.size(), d.size(), 1);
    }
    EXPECT_EQ(health.Rtp().Restarts(), 1u);
    EXPECT_EQ(health.Rtp().Lost(), 0u);
    // The TS counters run on across the jump from 12 to 40000. Leaving out the packets of datagram
    // 40000 would give a continuity error and a total of 35.
    EXPECT_EQ(health.Ts().ContinuityErrors(), 0u);
    EXPECT_EQ(health.Ts().Packets(), 42u);
}

TEST(StreamHealthTest, TheLineDecidesTheKindAndTheRate)
{
    // Without options this datagram is recognised as TS in RTP, so the differing results below
    // come from the label.
    const std::vector<uint8_t> d = RtpTs(1, 0, 96);
    CStreamHealth asNone(ParseStreamOptions("kind=none"));
    asNone.Add(d.data(), d.size(), d.size(), 1);
    EXPECT_EQ(asNone.Kind(), StreamKind::None);
    EXPECT_FALSE(asNone.Rtp().Started());

    CStreamHealth asRtp(ParseStreamOptions("kind=rtp rate=90000"));
    asRtp.Add(d.data(), d.size(), d.size(), 1);
    EXPECT_EQ(asRtp.Kind(), StreamKind::Rtp);
    EXPECT_EQ(asRtp.Ts().Packets(), 0u);
    EXPECT_GE(asRtp.Rtp().JitterSeconds(), 0.0);

    // A TS line whose datagrams are RTP: nothing reads as TS.
    CStreamHealth asTs(ParseStreamOptions("kind=ts"));
    asTs.Add(d.data(), d.size(), d.size(), 1);
    EXPECT_EQ(asTs.Ts().Packets(), 0u);
    // Counted once for the datagram, not once for each TS packet expected in it.
    EXPECT_EQ(asTs.Unreadable(), 1u);
}

TEST(StreamHealthTest, AnRtpHeaderLongerThanTheBytesAtHandLeavesTsUnchecked)
{
    // An extension of 1000 words: the TS packets behind it are not captured.
    std::vector<uint8_t> d = RtpTs(1, 0);
    // Sets the RTP header's extension bit; the extension goes at offset 12 because there are no
    // CSRCs.
    d[0] |= 0x10;
    const uint8_t extension[] = {0xbe, 0xde, 0x03, 0xe8};
    d.insert(d.begin() + 12, extension, extension + 4);
    d.resize(12 + 4 + 4000 + 7 * 188, 0x47);
    CStreamHealth health(ParseStreamOptions("kind=rtp+ts"));
    // The payload starts at 12 + 4 + 4000 = 4016, far beyond the 200 bytes captured. RTP still
    // counts the datagram, while TS records it as cut.
    health.Add(d.data(), 200, d.size(), 1);
    EXPECT_EQ(health.Rtp().Received(), 1u);
    EXPECT_EQ(health.Ts().Packets(), 0u);
    EXPECT_EQ(health.Ts().CutDatagrams(), 1u);
}

TEST(StreamHealthTest, StaysSmall) { EXPECT_LE(sizeof(CStreamHealth), 2048u); }

} // namespace
