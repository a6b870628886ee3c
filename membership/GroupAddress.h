#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

// An IPv4 or IPv6 address in network byte order; `family` says which member
// holds it.
struct GroupAddress {
    sa_family_t family = AF_UNSPEC;
    in_addr v4{};
    in6_addr v6{};

    static GroupAddress FromV4(in_addr address);
    static GroupAddress FromV6(const in6_addr &address);
    // A dotted-quad IPv4 or an IPv6 address as inet_ntop writes it (no
    // brackets, no blanks, no NUL); empty for anything else.
    static std::optional<GroupAddress> FromString(std::string_view text);

    // The address with port 0, as group_req and group_source_req carry it.
    sockaddr_storage ToSockaddr() const;
    std::string ToString() const;

    bool operator==(const GroupAddress &other) const;
    // By family, then by the address's bytes: ascending addresses.
    std::strong_ordering operator<=>(const GroupAddress &other) const;
};

// 224.0.0.0/4 or ff00::/8; false for an address of no family.
bool IsMulticast(const GroupAddress &address);
// 0.0.0.0 or ::.
bool IsUnspecified(const GroupAddress &address);
// What a source-specific line's source must be: the unicast address of a sender.
inline bool IsUnicastSource(const GroupAddress &address)
{
    return (address.family == AF_INET || address.family == AF_INET6) && !IsMulticast(address)
        && !IsUnspecified(address);
}
