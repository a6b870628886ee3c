#pragma once

#include <cstdint>
#include <string>

// The kernel's counters of the datagrams that reach UDP and of those it
// drops on the way to a socket, for one family of the calling namespace.
struct UdpCounters {
    bool read = false; // false: the tables could not be read
    uint64_t inDatagrams = 0;  // delivered to a socket
    uint64_t noPorts = 0;      // no socket bound to the port
    uint64_t inErrors = 0;     // dropped at a socket (buffer full, bad checksum)
    uint64_t rcvbufErrors = 0; // of those, a receive buffer that was full
    uint64_t reversePath = 0;  // IPv4 only: dropped by the reverse-path filter

    // What rose from `before` to these.
    UdpCounters Since(const UdpCounters &before) const;
};

// From /proc/net/snmp and /proc/net/netstat for AF_INET (their "Udp:" and
// "TcpExt:" heading and value lines), or /proc/net/snmp6 for AF_INET6 (one
// name and value a line; `netstat` is not used).
UdpCounters ParseUdpCounters(int family, const std::string &snmp, const std::string &netstat);
