#pragma once

// The floor the observing helper is measured against: a TPACKET_V3 ring of
// the helper's size, blocks and block timeout on one interface, with a given
// filter, and nothing else.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PacketCapture.h"

class BareRing {
public:
    static constexpr unsigned BlockSize = CPacketCapture::BlockBytes;
    static constexpr unsigned Blocks = CPacketCapture::DefaultRingBlocks;

    // 0 or the system's error number.
    int Open(unsigned interfaceIndex, std::vector<sock_filter> program)
    {
        fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
        const int version = TPACKET_V3;
        tpacket_req3 request{};
        request.tp_block_size = BlockSize;
        request.tp_block_nr = Blocks;
        request.tp_frame_size = CPacketCapture::FrameBytes;
        request.tp_frame_nr = BlockSize / request.tp_frame_size * Blocks;
        request.tp_retire_blk_tov = CPacketCapture::BlockTimeoutMs;
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0
            || ::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0
            || ::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0)
            return errno;
        void *mapped = ::mmap(nullptr, size_t{BlockSize} * Blocks, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED)
            return errno;
        ring = static_cast<uint8_t *>(mapped);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(interfaceIndex);
        return ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ? 0 : errno;
    }
    ~BareRing()
    {
        if (ring)
            ::munmap(ring, size_t{BlockSize} * Blocks);
        if (fd >= 0)
            ::close(fd);
    }

    int Descriptor() const { return fd; }

    // Hands the network header of every packet of the ready blocks to `packet`.
    template <class Packet>
    void Drain(Packet packet)
    {
        for (;;) {
            auto *block = reinterpret_cast<tpacket_block_desc *>(ring + next * BlockSize);
            std::atomic_ref<uint32_t> status(block->hdr.bh1.block_status);
            if ((status.load(std::memory_order_acquire) & TP_STATUS_USER) == 0)
                return;
            const uint8_t *at = reinterpret_cast<const uint8_t *>(block) + block->hdr.bh1.offset_to_first_pkt;
            for (uint32_t i = 0; i < block->hdr.bh1.num_pkts; ++i) {
                const auto *header = reinterpret_cast<const tpacket3_hdr *>(at);
                packet(at + header->tp_net);
                at += header->tp_next_offset;
            }
            status.store(TP_STATUS_KERNEL, std::memory_order_release);
            next = (next + 1) % Blocks;
        }
    }

    // Counts the packets of the ready blocks without a look at any of them:
    // the floor of a reader that only counts.
    uint64_t DrainCount()
    {
        uint64_t packets = 0;
        for (;;) {
            auto *block = reinterpret_cast<tpacket_block_desc *>(ring + next * BlockSize);
            std::atomic_ref<uint32_t> status(block->hdr.bh1.block_status);
            if ((status.load(std::memory_order_acquire) & TP_STATUS_USER) == 0)
                return packets;
            packets += block->hdr.bh1.num_pkts;
            status.store(TP_STATUS_KERNEL, std::memory_order_release);
            next = (next + 1) % Blocks;
        }
    }

    // What the full ring dropped since the last call (the kernel resets it).
    uint64_t Dropped() const
    {
        tpacket_stats_v3 stats{};
        socklen_t size = sizeof stats;
        return ::getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0 ? stats.tp_drops : 0;
    }

private:
    int fd = -1;
    uint8_t *ring = nullptr;
    size_t next = 0;
};
