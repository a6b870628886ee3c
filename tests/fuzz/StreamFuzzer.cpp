// Feeds arbitrary datagrams, whole or cut short as the capture may hand them
// over, to the stream analysers of every kind, and checks the counts they
// keep against each other.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "StreamHealth.h"
#include "StreamKind.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckCounts(const CStreamHealth &h)
{
    const CRtpStream &rtp = h.Rtp();
    Check(rtp.Received() <= rtp.Expected());
    Check(rtp.Lost() == rtp.Expected() - rtp.Received());
    Check(rtp.Late() <= rtp.Received());
    const CTsContinuity &ts = h.Ts();
    Check(ts.SyncErrors() <= ts.Packets() && ts.UntrackedPackets() <= ts.Packets());
    Check(ts.Pids() <= CTsContinuity::MaxPids);
    Check(h.Unreadable() <= h.Datagrams());
}

} // namespace

// The input: records of a length (two bytes), how many of its bytes were
// captured (two bytes) and the datagram's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CStreamHealth streams[] = {CStreamHealth(), CStreamHealth(ParseStreamOptions("kind=rtp rate=90000")),
                               CStreamHealth(ParseStreamOptions("kind=ts")),
                               CStreamHealth(ParseStreamOptions("kind=rtp+ts"))};
    int64_t now = 1'000'000'000;
    size_t at = 0;
    while (at + 4 <= size) {
        const size_t length = size_t(data[at] << 8 | data[at + 1]);
        size_t captured = size_t(data[at + 2] << 8 | data[at + 3]);
        at += 4;
        const size_t have = std::min(length, size - at);
        // The bytes at hand never reach past the input; the datagram may be longer.
        captured = std::min(captured, have);
        // A copy of exactly the captured bytes, so that a read past them is caught.
        const std::vector<uint8_t> bytes(data + at, data + at + captured);
        for (CStreamHealth &h : streams) {
            h.Add(bytes.data(), bytes.size(), length, now);
            CheckCounts(h);
        }
        at += have;
        now += 1'000'000;
    }
    return 0;
}
