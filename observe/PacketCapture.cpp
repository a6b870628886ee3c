#include "PacketCapture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TrafficCounter.h"

namespace {

constexpr unsigned BlockSize = CPacketCapture::BlockBytes;
constexpr unsigned FrameSize = CPacketCapture::FrameBytes;
constexpr unsigned BlockTimeoutMs = CPacketCapture::BlockTimeoutMs;

int SystemSetOption(int fd, int level, int name, const void *value, socklen_t length)
{
    return ::setsockopt(fd, level, name, value, length) == 0 ? 0 : errno;
}

int AttachFilter(int fd, const PacketFilter &filter, const CPacketCapture::SetOption &setOption)
{
    sock_fprog program{};
    program.len = static_cast<unsigned short>(filter.program.size());
    program.filter = const_cast<sock_filter *>(filter.program.data());
    return setOption(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

} // namespace

CPacketCapture::CPacketCapture(unsigned index, const PacketFilter &filter, int &error, unsigned ringBlocks,
                               SetOption option)
    : setOption(option ? std::move(option) : SetOption(SystemSetOption)), interfaceIndex(index)
{
    // Protocol 0 receives nothing until the bind below, when the filter is already there.
    fd.Reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        error = errno;
        return;
    }
    error = AttachFilter(fd.get(), filter, setOption);
    if (error != 0)
        return;
    // What this host sends is never counted: asked here, the kernel does not
    // even hand it to the filter, which a large leave's reports would cost.
    // Older kernels lack the option; the filter drops those packets then.
    const int ignore = 1;
    setOption(fd.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore, sizeof ignore);
    const int version = TPACKET_V3;
    error = setOption(fd.get(), SOL_PACKET, PACKET_VERSION, &version, sizeof version);
    if (error != 0)
        return;
    // A kernel short of memory refuses a ring; a smaller one is tried then,
    // down to a single block, as a smaller ring beats none.
    for (unsigned blocks = std::max(1u, ringBlocks);; blocks /= 2) {
        tpacket_req3 request{};
        request.tp_block_size = BlockSize;
        request.tp_block_nr = blocks;
        request.tp_frame_size = FrameSize;
        request.tp_frame_nr = BlockSize / FrameSize * blocks;
        request.tp_retire_blk_tov = BlockTimeoutMs;
        error = setOption(fd.get(), SOL_PACKET, PACKET_RX_RING, &request, sizeof request);
        if (error == 0) {
            void *mapped = ::mmap(nullptr, size_t{BlockSize} * blocks, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
            if (mapped != MAP_FAILED) {
                ring = static_cast<uint8_t *>(mapped);
                blockSize = BlockSize;
                blockCount = blocks;
                break;
            }
            error = errno;
            // The ring is released by asking for one of no blocks.
            tpacket_req3 none{};
            setOption(fd.get(), SOL_PACKET, PACKET_RX_RING, &none, sizeof none);
        }
        if (error != ENOMEM || blocks == 1)
            return;
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(index);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        error = errno;
        return;
    }
    error = 0;
}

CPacketCapture::~CPacketCapture()
{
    if (ring)
        ::munmap(ring, blockSize * blockCount);
}

uint64_t CPacketCapture::Dropped()
{
    // Reading the statistics resets them, so they are summed here.
    tpacket_stats_v3 stats{};
    socklen_t length = sizeof stats;
    if (fd.get() >= 0 && ::getsockopt(fd.get(), SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0)
        dropped += stats.tp_drops;
    return dropped;
}

int CPacketCapture::SetFilter(const PacketFilter &filter) { return AttachFilter(fd.get(), filter, setOption); }

size_t CPacketCapture::Drain(CTrafficCounter &counter)
{
    if (!ring)
        return 0;
    size_t packets = 0;
    for (size_t blocks = 0; blocks < blockCount; ++blocks) {
        auto *block = reinterpret_cast<tpacket_block_desc *>(ring + nextBlock * blockSize);
        std::atomic_ref<uint32_t> status(block->hdr.bh1.block_status);
        if ((status.load(std::memory_order_acquire) & TP_STATUS_USER) == 0)
            break;
        const uint32_t count = block->hdr.bh1.num_pkts;
        const uint8_t *at = reinterpret_cast<const uint8_t *>(block) + block->hdr.bh1.offset_to_first_pkt;
        for (uint32_t i = 0; i < count; ++i) {
            const auto *header = reinterpret_cast<const tpacket3_hdr *>(at);
            const int64_t timeNs = int64_t{header->tp_sec} * 1000000000 + header->tp_nsec;
            counter.Count(at + header->tp_net, header->tp_snaplen, timeNs);
            at += header->tp_next_offset;
        }
        packets += count;
        status.store(TP_STATUS_KERNEL, std::memory_order_release);
        nextBlock = (nextBlock + 1) % blockCount;
    }
    return packets;
}
