/*
 * Picks the UDP figures out of the text of the kernel's counter tables and works out how far they
 * rose between two readings. ParseUdpCounters scans the text anew for each name, with TableValue
 * for the IPv4 layout of paired lines and ListValue for the IPv6 list, and sets `read` only if the
 * UDP figures were all found. Since then subtracts an earlier reading through Rise.
 */
#include "UdpCounters.h"

#include <sstream>
#include <vector>

#include <netinet/in.h>

namespace {

// The value of `name` in the table of `prefix` ("Udp:"), whose heading line
// names the columns of the value line after it.
bool TableValue(const std::string &text, const std::string &prefix, const std::string &name, uint64_t &value)
{
    std::istringstream lines(text);
    std::string heading, values;
    while (std::getline(lines, heading)) {
        // The heading and its values are taken as a pair; if either lacks the prefix, the search
        // goes on with the line after those consumed.
        if (heading.rfind(prefix + " ", 0) != 0 || !std::getline(lines, values) || values.rfind(prefix + " ", 0) != 0)
            continue;
        std::istringstream names(heading.substr(prefix.size())), numbers(values.substr(prefix.size()));
        std::string column, number;
        // Both lines are walked in step, so a value is found by its column's place: "InDatagrams
        // NoPorts" over "120 3" gives 3 for NoPorts.
        while (names >> column && numbers >> number)
            if (column == name) {
                try {
                    value = std::stoull(number);
                    return true;
                } catch (...) {
                    return false;
                }
            }
    }
    return false;
}

bool ListValue(const std::string &text, const std::string &name, uint64_t &value)
{
    std::istringstream lines(text);
    std::string key;
    uint64_t number = 0;
    // The loop also ends at the first value that is no number, and names after it count as
    // missing.
    while (lines >> key >> number)
        if (key == name) {
            value = number;
            return true;
        }
    return false;
}

// A counter that went back, say from 50 to 10, gives 0 rather than a huge unsigned difference.
uint64_t Rise(uint64_t after, uint64_t before) { return after > before ? after - before : 0; }

} // namespace

UdpCounters UdpCounters::Since(const UdpCounters &before) const
{
    UdpCounters rise;
    rise.read = read && before.read;
    rise.inDatagrams = Rise(inDatagrams, before.inDatagrams);
    rise.noPorts = Rise(noPorts, before.noPorts);
    rise.inErrors = Rise(inErrors, before.inErrors);
    rise.rcvbufErrors = Rise(rcvbufErrors, before.rcvbufErrors);
    rise.reversePath = Rise(reversePath, before.reversePath);
    return rise;
}

UdpCounters ParseUdpCounters(int family, const std::string &snmp, const std::string &netstat)
{
    UdpCounters counters;
    if (family == AF_INET6) {
        // The chain stops at the first missing name, leaving the later figures at 0 and `read`
        // false.
        counters.read = ListValue(snmp, "Udp6InDatagrams", counters.inDatagrams)
                     && ListValue(snmp, "Udp6NoPorts", counters.noPorts)
                     && ListValue(snmp, "Udp6InErrors", counters.inErrors)
                     && ListValue(snmp, "Udp6RcvbufErrors", counters.rcvbufErrors);
        return counters;
    }
    counters.read = TableValue(snmp, "Udp:", "InDatagrams", counters.inDatagrams)
                 && TableValue(snmp, "Udp:", "NoPorts", counters.noPorts)
                 && TableValue(snmp, "Udp:", "InErrors", counters.inErrors)
                 && TableValue(snmp, "Udp:", "RcvbufErrors", counters.rcvbufErrors);
    // Older kernels lack the counter; the other figures still hold.
    TableValue(netstat, "TcpExt:", "IPReversePathFilter", counters.reversePath);
    return counters;
}
