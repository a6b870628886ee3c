#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

// One IPv6 group membership of a device, as the kernel lists it in
// /proc/net/igmp6.
struct Igmp6Membership {
    int deviceIndex = 0;
    std::string device;
    in6_addr group{};
    int users = 0;       // sockets and kernel users holding the group
    unsigned flags = 0;  // the kernel's membership flags, as printed (hex)
    long timer = 0;      // time to the next report, in clock ticks; 0 when none is due
};

// Parses the text of /proc/net/igmp6. Lines that do not have the kernel's
// layout are left out.
std::vector<Igmp6Membership> ParseIgmp6Table(std::string_view text);

// Reads and parses the table of the calling thread's network namespace;
// nothing when the file cannot be read (IPv6 switched off, for one), with
// errno telling why.
std::optional<std::vector<Igmp6Membership>> ReadIgmp6Table(
    const std::string &path = "/proc/thread-self/net/igmp6");
