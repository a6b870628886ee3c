#include "PacketFilter.h"

#include <algorithm>

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>

namespace {

sock_filter Op(uint16_t code, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) { return sock_filter{code, jt, jf, k}; }

// Puts four address bytes together in host order, most significant first, because BPF word loads
// convert from network order before they compare.
uint32_t Word(const AddressKey &key, size_t at)
{
    return uint32_t(key.bytes[at]) << 24 | uint32_t(key.bytes[at + 1]) << 16 | uint32_t(key.bytes[at + 2]) << 8
         | key.bytes[at + 3];
}

struct Range {
    uint32_t first;
    uint32_t last;
};

// Groups that follow one another as one range each.
std::vector<Range> ConsecutiveRanges(const CWatchedGroups &groups)
{
    std::vector<Range> ranges;
    for (const auto &[first, last] : groups.Ranges4())
        ranges.push_back({first, last});
    return ranges;
}

// The ranges merged across their smallest gaps until at most `most` (> 0) remain.
std::vector<Range> Merged(const std::vector<Range> &ranges, size_t most)
{
    if (ranges.size() <= most)
        return ranges;
    // One range leaves no split to choose, and most - 2 below would wrap around.
    if (most == 1)
        return {{ranges.front().first, ranges.back().last}};
    std::vector<uint32_t> gaps;
    for (size_t i = 1; i < ranges.size(); ++i)
        gaps.push_back(ranges[i].first - ranges[i - 1].last);
    // The most - 1 largest gaps stay splits; of gaps equal to the smallest of
    // them, the first ones do.
    std::vector<uint32_t> sorted = gaps;
    // Sorted downwards, position most - 2 holds the smallest gap that still splits. With gaps 5,
    // 2, 9, 2 and most 3, the threshold is 5, one gap is larger, and equalSplits is 1, so the
    // splits at 5 and 9 leave three ranges.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(most - 2), sorted.end(), std::greater<>());
    const uint32_t threshold = sorted[most - 2];
    size_t equalSplits = most - 1
                       - static_cast<size_t>(std::count_if(gaps.begin(), gaps.end(),
                                                           [&](uint32_t gap) { return gap > threshold; }));
    std::vector<Range> merged{ranges[0]};
    for (size_t i = 1; i < ranges.size(); ++i) {
        const uint32_t gap = gaps[i - 1];
        bool split = gap > threshold;
        if (!split && gap == threshold && equalSplits > 0) {
            split = true;
            --equalSplits;
        }
        if (split)
            merged.push_back(ranges[i]);
        else
            merged.back().last = ranges[i].last;
    }
    return merged;
}

} // namespace

std::vector<sock_filter> AcceptDatagram(int family)
{
    if (family == AF_INET6)
        return {Op(BPF_RET | BPF_K, PacketFilter::SnapBytes6)};
    // X = 4 * the header length field; A = X + UDP header + payload kept.
    return {Op(BPF_LDX | BPF_B | BPF_MSH, 0), Op(BPF_MISC | BPF_TXA, 0),
            Op(BPF_ALU | BPF_ADD | BPF_K, 8 + PacketFilter::PayloadBytes), Op(BPF_RET | BPF_A, 0)};
}

PacketFilter BuildPacketFilter(const CWatchedGroups &groups, size_t maxInstructions)
{
    // Dispatch 9, the IPv4 header tests 8 and its acceptance 4, the IPv6 ones 4.
    constexpr size_t Fixed = 9 + 8 + 4 + 4;
    maxInstructions = std::clamp(maxInstructions, Fixed + 32, PacketFilter::KernelLimit);
    const size_t room = maxInstructions - Fixed;

    PacketFilter filter;
    const std::vector<AddressKey> groups6 = groups.Groups6();
    const std::vector<Range> exact4 = ConsecutiveRanges(groups);

    // An IPv6 group costs 9 instructions, an IPv4 group 2 and a range 3
    // (each ends in a jump to the one acceptance); IPv6 gives way first, as
    // its range test is a single one.
    size_t cost4 = 0;
    for (const Range &range : exact4)
        cost4 += range.first == range.last ? 2 : 3;
    size_t room6 = groups6.size() * 9;
    if (room6 + cost4 > room && room6 > 3) {
        filter.wide6 = true;
        room6 = 3;
    }
    const std::vector<Range> ranges4 =
        cost4 <= room - room6 ? exact4 : Merged(exact4, std::max<size_t>(1, (room - room6) / 3));
    filter.wide4 = ranges4.size() != exact4.size();

    std::vector<sock_filter> &p = filter.program;
    p.push_back(Op(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)));
    p.push_back(Op(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 1));
    p.push_back(Op(BPF_RET | BPF_K, 0));
    p.push_back(Op(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)));
    p.push_back(Op(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 1));
    const size_t toV4 = p.size();
    p.push_back(Op(BPF_JMP | BPF_JA, 0));
    p.push_back(Op(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 0, 1));
    const size_t toV6 = p.size();
    p.push_back(Op(BPF_JMP | BPF_JA, 0));
    p.push_back(Op(BPF_RET | BPF_K, 0));

    // IPv4: UDP, first fragments only (later ones carry no UDP header), then
    // the destination. Conditional jumps reach 255 instructions at most, so
    // every test ends in an unconditional jump to the one acceptance.
    p[toV4].k = static_cast<uint32_t>(p.size() - toV4 - 1);
    p.push_back(Op(BPF_LD | BPF_B | BPF_ABS, 9));
    p.push_back(Op(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 1, 0));
    p.push_back(Op(BPF_RET | BPF_K, 0));
    p.push_back(Op(BPF_LD | BPF_H | BPF_ABS, 6));
    p.push_back(Op(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 0, 1));
    p.push_back(Op(BPF_RET | BPF_K, 0));
    p.push_back(Op(BPF_LD | BPF_W | BPF_ABS, 16));
    std::vector<size_t> toAccept;
    for (const Range &range : ranges4) {
        if (range.first == range.last) {
            p.push_back(Op(BPF_JMP | BPF_JEQ | BPF_K, range.first, 0, 1));
        } else {
            p.push_back(Op(BPF_JMP | BPF_JGE | BPF_K, range.first, 0, 2));
            p.push_back(Op(BPF_JMP | BPF_JGT | BPF_K, range.last, 1, 0));
        }
        toAccept.push_back(p.size());
        p.push_back(Op(BPF_JMP | BPF_JA, 0));
    }
    p.push_back(Op(BPF_RET | BPF_K, 0));
    for (const size_t at : toAccept)
        p[at].k = static_cast<uint32_t>(p.size() - at - 1);
    for (const sock_filter &op : AcceptDatagram(AF_INET))
        p.push_back(op);

    p[toV6].k = static_cast<uint32_t>(p.size() - toV6 - 1);
    p.push_back(Op(BPF_LD | BPF_B | BPF_ABS, 6));
    p.push_back(Op(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 1, 0));
    p.push_back(Op(BPF_RET | BPF_K, 0));
    if (filter.wide6) {
        p.push_back(Op(BPF_LD | BPF_B | BPF_ABS, 24));
        p.push_back(Op(BPF_JMP | BPF_JEQ | BPF_K, 0xff, 0, 1));
        p.push_back(AcceptDatagram(AF_INET6).front());
    } else {
        for (const AddressKey &group : groups6) {
            for (size_t word = 0; word < 4; ++word) {
                p.push_back(Op(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(24 + 4 * word)));
                p.push_back(Op(BPF_JMP | BPF_JEQ | BPF_K, Word(group, 4 * word), 0,
                               static_cast<uint8_t>(7 - 2 * word)));
            }
            p.push_back(AcceptDatagram(AF_INET6).front());
        }
    }
    p.push_back(Op(BPF_RET | BPF_K, 0));
    return filter;
}
