/*
 * Turns successive snapshots of the kernel's UDP socket tables into drop counts per address family
 * and port. Update matches sockets to the watched groups, adds up how far each counter moved since
 * the previous call, and returns the ports that have just begun to drop. It depends on the state
 * kept between calls, so the first call can only set a baseline.
 */
#include "SocketDrops.h"


#include <set>

#include "UdpSocketTable.h"

std::vector<CSocketDrops::Rise> CSocketDrops::Update(const std::string &udp, const std::string &udp6,
                                                     const std::vector<Watched> &watched)
{
    // Each table is read once, however many groups share a port: a range
    // of thousands of groups goes to one or a few ports.
    std::map<std::pair<int, uint16_t>, Rise> found;
    std::map<std::pair<int, uint16_t>, std::set<std::string>> groupsByPort;
    for (const Watched &w : watched) {
        const std::pair<int, uint16_t> key{w.group.family, w.port};
        // A watched port stands in the totals, and so in the metrics, at 0 before it drops
        // anything, and stays there once it is no longer watched.
        totals.try_emplace(key, 0);
        if (const auto [at, added] = found.try_emplace(key, Rise{w.group.family, w.port, 0, {}}); added)
            at->second.group = w.group.ToString();
        groupsByPort[key].insert(w.group.family == AF_INET6
                                     ? std::string(reinterpret_cast<const char *>(&w.group.v6), 16)
                                     : std::string(reinterpret_cast<const char *>(&w.group.v4), 4));
    }
    std::map<uint64_t, uint64_t> seen;
    for (const std::string *table : {&udp, &udp6})
        for (const UdpTableEntry &socket : ParseUdpTable(*table)) {
            const auto rise = found.find({socket.family, socket.port});
            if (rise == found.end())
                continue;
            const std::string bound(reinterpret_cast<const char *>(socket.address), socket.family == AF_INET6 ? 16 : 4);
            // A socket bound to one address counts only if that address is a listed group of this
            // family and port; a wildcard socket counts for the port as a whole.
            if (!socket.Wildcard() && !groupsByPort[rise->first].count(bound))
                continue;
            seen.emplace(socket.inode, socket.drops);
            // A socket seen for the first time counts from now.
            const auto last = lastByInode.find(socket.inode);
            // A counter going from 10 to 25 adds 15; one lower than before adds nothing.
            if (last != lastByInode.end() && socket.drops > last->second)
                rise->second.dropped += socket.drops - last->second;
        }
    // Replacing the map forgets sockets that are gone, so it does not grow with every socket ever
    // seen.
    lastByInode = std::move(seen);
    std::vector<Rise> news;
    for (const auto &[key, rise] : found) {
        totals[key] += rise.dropped;
        // A port new to the map starts at false. Drops of 5, 3, 0 and 2 in four checks are
        // reported at the first and the fourth.
        bool &was = rising[key];
        if (rise.dropped && !was)
            news.push_back(rise);
        was = rise.dropped > 0;
    }
    return news;
}

std::string SocketDropText(const CSocketDrops::Rise &rise)
{
    return "Sockets on port " + std::to_string(rise.port) + " (" + rise.group + ") dropped "
         + std::to_string(rise.dropped)
         + " datagrams that arrived: a reader is too slow or its buffer too small (SO_RCVBUF, net.core.rmem_max)";
}

std::string SocketDropMetrics(const CSocketDrops &drops)
{
    if (drops.Totals().empty())
        return "";
    std::string text = "# HELP velmora_socket_drops_total Datagrams of the listed groups' ports that arrived but found "
                       "their socket's receive buffer full (from /proc/net/udp and udp6), since watching began.\n"
                       "# TYPE velmora_socket_drops_total counter\n";
    // The map is sorted by family and port, so the lines keep a steady order.
    for (const auto &[key, total] : drops.Totals())
        text += "velmora_socket_drops_total{family=\"" + std::string(key.first == AF_INET6 ? "6" : "4") + "\",port=\""
              + std::to_string(key.second) + "\"} " + std::to_string(total) + "\n";
    return text;
}
